#pragma once

#include <QApplication>
#include <QMetaObject>
#include <QStringList>

#include <boost/optional.hpp>
#include <boost/thread/mutex.hpp>

#include <memory>
#include <string>

class URLProcessorFactory;

// What the command line asked for.
struct ApplicationOptions {
    bool log_to_console = false;
    boost::optional<std::wstring> log_file;
    boost::optional<std::string> config_name;
    boost::optional<std::string> version;
    boost::optional<int> exit_code;  // set by commands that end the program right after start-up
    bool show_launch_balloon = true;
};

// The spine of the program: owns every long-lived component, creates them in a fixed order in
// Init and releases them in the reverse order in Shutdown.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    ~Application() override;

    virtual bool Init();
    virtual int Run() = 0;
    virtual void Shutdown();

    std::shared_ptr<URLProcessorFactory> GetUrlProcessorFactory() const { return url_processor_factory_; }
    std::string GetVersion() const;
    const ApplicationOptions& GetOptions() const { return options_; }

Q_SIGNALS:
    void Quit();

public Q_SLOTS:
    virtual void StopAndQuit() = 0;

protected:
    virtual void RegisterMetaTypes();
    void ParseCommandLine(const QStringList& arguments);
    bool InitLogger();
    bool InitSysSignalController();
    void DeinitSysSignalController();

    std::shared_ptr<URLProcessorFactory> url_processor_factory_;
    ApplicationOptions options_;
    boost::mutex mutex_;
    QMetaObject::Connection quit_connection_;
    QMetaObject::Connection sigterm_connection_;
    int min_thread_pool_size_ = 7;
};

Application* CreateApplication(int& argc, char** argv);
