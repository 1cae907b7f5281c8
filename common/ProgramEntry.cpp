#include "common/ProgramEntry.h"

#include "common/Application.h"
#include "common/ScopeGuard.h"

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>

#include <QtGlobal>

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <locale>
#include <memory>
#include <string>

namespace {

const int kOwnPagesFrom = 1 << 20;
const int kArenas = 2;

QtMessageHandler g_previous_handler = nullptr;

// When the X server goes, Qt's X11 plugin says so and calls exit(1) on the GUI thread. exit() would
// run the destructors of every static object, Qt's own among them, while upload, report and
// network threads still use them. The process ends here instead, at once and with the same code:
// the end of the process frees everything, and a screenshot on its way is found again as a
// leftover at the next start.
void EndAtOnceWhenTheDisplayGoes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (g_previous_handler) g_previous_handler(type, context, text);
    else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    if (type == QtWarningMsg && text.startsWith(QLatin1String("The X11 connection broke"))) {
        std::fflush(nullptr);
        _exit(1);
    }
}

}  // namespace

int RunProgram(int& argc, char** argv, const ProgramParts& parts) {
    // A peer that went away (the X server, a service, a closed standard error) makes a write fail
    // with EPIPE, which the writer tells: the signal's default would end the program without a
    // word. Programs this one starts get every signal back at its default.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<std::string> marker(new std::string("DERAV_URIZAZ_ARIVIV_IVEDUV"));
    // Screen frames (8 MB at 1920x1080, 32 MB at 3840x2160) and their encodings get pages of their
    // own that go back to the system when freed. glibc would otherwise raise its threshold to
    // the size of the first freed frame and serve the next ones from the heap, which keeps them.
    mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
    // Every thread that allocates would otherwise get an arena of its own (up to eight per core),
    // and each keeps its last pages after the thread is gone: the encoder's stripes and the network
    // threads left a megabyte that way. Their allocations are few and short, so two arenas do.
    mallopt(M_ARENA_MAX, kArenas);

    // Paths convert as UTF-8 whatever the environment's locale says. The facet stays owned here
    // (reference count 1), so the locale that holds it must not delete it.
    boost::filesystem::detail::utf8_codecvt_facet facet(1);
    const std::locale utf8_locale(std::locale(), &facet);
    const std::locale previous = boost::filesystem::path::imbue(utf8_locale);
    ScopeGuard locale_guard([previous] { boost::filesystem::path::imbue(previous); });

    g_previous_handler = qInstallMessageHandler(EndAtOnceWhenTheDisplayGoes);
    int exit_code = 1;
    std::unique_ptr<Application> app(parts.create_application(argc, argv));
    if (!parts.global_init()) {
        app.reset();
        return exit_code;
    }
    {
        // The HTTP layer is cleaned up last, when the application and every holder of the
        // transfer factory are gone, so that no transfer outlives it.
        ScopeGuard cleanup_guard(parts.global_cleanup);
        if (!app->Init()) {
            app.reset();
            return exit_code;
        }
        auto factory = app->GetUrlProcessorFactory();
        exit_code = app->Run();
        app->Shutdown();
        app.reset();
        factory.reset();
    }
    return exit_code;
}
