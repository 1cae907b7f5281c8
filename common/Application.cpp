#include "common/Application.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/ProductInfo.h"
#include "common/SysSignalController.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    setQuitOnLastWindowClosed(false);
    setApplicationName(QString::fromUtf8(ProductInfo::GetDisplayName()));
    QThreadPool::globalInstance()->setMaxThreadCount(std::max(QThread::idealThreadCount(), min_thread_pool_size_));
}

Application::~Application() = default;

std::string Application::GetVersion() const {
    return options_.version ? *options_.version : std::string(ProductInfo::GetVersion());
}

void Application::RegisterMetaTypes() { qRegisterMetaType<std::string>("std::string"); }

void Application::ParseCommandLine(const QStringList& arguments) {
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        const bool has_value = i + 1 < arguments.size();
        if (arg == "-logcout") {
            options_.log_to_console = true;
        } else if (arg == "-logfile" && has_value) {
            options_.log_file = QStringToWide(arguments[++i]);
        } else if (arg == "-configname" && has_value) {
            options_.config_name = QStringToUtf8(arguments[++i]);
        } else if (arg == "-setVersion" && has_value) {
            options_.version = QStringToUtf8(arguments[++i]);
        } else if (arg == "-exit") {
            options_.exit_code = 0;
        } else if (arg == "-noballoon") {
            options_.show_launch_balloon = false;
        }
    }
}

bool Application::InitLogger() {
    SetLogToConsole(options_.log_to_console);
    if (options_.log_file) SetLogFile(*options_.log_file);
    return true;
}

bool Application::InitSysSignalController() {
    if (sigterm_connection_) {
        LOG_ERROR << "SysSignalController already installed.";
        return false;
    }
    if (!SysSignalController::Instance().Init()) LOG_ERROR << "Failed to open SysSignalController.";
    sigterm_connection_ = connect(&SysSignalController::Instance(), &SysSignalController::Sigterm, this,
                                  &Application::StopAndQuit);
    return true;
}

void Application::DeinitSysSignalController() {
    QObject::disconnect(sigterm_connection_);
    SysSignalController::Instance().Deinit();
}

bool Application::Init() {
    RegisterMetaTypes();
    ParseCommandLine(arguments());
    if (!InitLogger()) return false;
    if (!InitSysSignalController()) return false;
    quit_connection_ = connect(this, &Application::Quit, this, &QCoreApplication::quit);
    LOG_INFO << "Client started (" << ProductInfo::GetDisplayName() << "/" << GetVersion() << ").";
    return true;
}

void Application::Shutdown() {
    QObject::disconnect(quit_connection_);
    DeinitSysSignalController();
}
