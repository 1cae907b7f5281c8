#pragma once

// Small web resources (the avatar picture) fetched without blocking the GUI thread: one worker
// thread that runs while at least one download exists, one HTTP transfer object per download.

#include "common/URLProcessor.h"

#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QThread>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class URLProcessorFactory;

class WebDownload : public QObject, public std::enable_shared_from_this<WebDownload> {
    Q_OBJECT
public:
    using DataBytes = std::vector<char>;
    using DataBytesPtr = std::shared_ptr<DataBytes>;

    // A download never takes more than this many bytes nor runs longer than this: a web resource
    // that is bigger or slower is not one of ours.
    static constexpr size_t kDefaultMaxBytes = 4u << 20;
    static constexpr std::chrono::milliseconds kDefaultMaxDuration{60000};

    WebDownload(std::shared_ptr<URLProcessor> processor, std::string url);
    ~WebDownload() override;

    const std::string& Url() const { return url_; }
    void SetLimits(size_t max_bytes, std::chrono::milliseconds max_duration);
    // Ends a running download with Stopped; any thread.
    void Stop();

Q_SIGNALS:
    void Finished();
    void Failed(URLProcessor::Result reason);
    void Ready(WebDownload::DataBytesPtr data);
    void Stopped();

public Q_SLOTS:
    void Start();

private:
    std::string url_;
    std::shared_ptr<URLProcessor> processor_;
    bool started_ = false;
    size_t max_bytes_ = kDefaultMaxBytes;
    std::chrono::milliseconds max_duration_ = kDefaultMaxDuration;
};

Q_DECLARE_METATYPE(WebDownload::DataBytesPtr)

class AsyncWebDownloader : public QObject {
    Q_OBJECT
public:
    explicit AsyncWebDownloader(std::shared_ptr<URLProcessorFactory> factory);
    ~AsyncWebDownloader() override;

    // A download that has not started; connect to its signals, then StartDownload.
    std::shared_ptr<WebDownload> CreateDownload(std::string url);
    void StartDownload(const std::shared_ptr<WebDownload>& download);

    bool IsThreadRunning() const { return thread_.isRunning(); }
    size_t DownloadCount() const { return static_cast<size_t>(downloads_.size()); }

Q_SIGNALS:
    void StartCurrentDownload();

public Q_SLOTS:
    void OnDownloadFinished();

private:
    QHash<QObject*, std::shared_ptr<WebDownload>> downloads_;
    QThread thread_;
    std::shared_ptr<URLProcessorFactory> factory_;
};

// What the application lends the settings dialog and its avatar label.
struct CloudSpaceInfo {
    uint64_t used = 0;
    uint64_t total = 0;
};

struct AvatarCache {
    bool valid = false;
    WebDownload::DataBytesPtr data;
    std::string avatar_email;

    // The last disk usage the account page showed, keyed by e-mail.
    struct CloudUsageCache {
        bool valid = false;
        CloudSpaceInfo info;
        std::string email;
    } cloud_usage;

    void Clear() {
        valid = false;
        data.reset();
        avatar_email.clear();
    }
};

class WebContentProvider {
public:
    // Null before start-up made the downloader and after shutdown released it.
    virtual AsyncWebDownloader* GetAsyncWebDownloader() = 0;
    virtual AvatarCache* GetAvatarCache() = 0;

protected:
    ~WebContentProvider() = default;
};
