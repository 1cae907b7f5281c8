#include "common/Application.h"
#include "common/ProgramEntry.h"
#include "common/URLProcessorImpl.h"

#include <QCoreApplication>
#include <QtGlobal>

int main(int argc, char** argv) {
    // Every window of the program is drawn by the raster engine. Left to itself, Qt would set up
    // OpenGL for the first window, and on a desktop with software OpenGL that loads a renderer of
    // some tens of megabytes that stays resident for the whole run of a tray program.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    // Icons with "@2x" pictures hand those out on high-density screens, menus and tool bars included.
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    ProgramParts parts;
    parts.create_application = &CreateApplication;
    parts.global_init = &URLProcessorImpl::GlobalInit;
    parts.global_cleanup = &URLProcessorImpl::GlobalCleanup;
    return RunProgram(argc, argv, parts);
}
