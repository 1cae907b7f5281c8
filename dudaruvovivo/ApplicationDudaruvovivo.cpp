#include "dudaruvovivo/ApplicationDudaruvovivo.h"

#include "common/Logger.h"

ApplicationDudaruvovivo::ApplicationDudaruvovivo(int& argc, char** argv) : Application(argc, argv) {}

int ApplicationDudaruvovivo::Run() {
    if (options_.exit_code) {
        LOG_INFO << "Closing application because so that the corresponding command has been received via the "
                    "command line.";
        return *options_.exit_code;
    }
    exec();
    LOG_INFO << "Program finished.";
    return 0;
}

void ApplicationDudaruvovivo::StopAndQuit() { QCoreApplication::quit(); }

Application* CreateApplication(int& argc, char** argv) { return new ApplicationDudaruvovivo(argc, argv); }
