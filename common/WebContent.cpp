/*
 * Downloads small web resources on one shared worker thread. AsyncWebDownloader makes each
 * WebDownload with a processor from its factory, moves it onto the thread and starts it through a
 * queued signal. The worker reads the whole body inside Start. Once reading ends, Start emits one
 * of Ready, Failed or Stopped and then Finished. Finished brings the downloader back on its own
 * thread to drop its reference, and the thread is stopped when no download is left.
 */
#include "common/WebContent.h"

#include "common/Logger.h"
#include "common/URLProcessorFactory.h"

#include <algorithm>

namespace {

const char kThreadName[] = "AsyncWebDownloader download thread";
const size_t kChunk = 4096;

// Registers the two types that cross threads in queued signals; it returns a value so that a
// function-local static can run it.
int RegisterTypes() {
    qRegisterMetaType<WebDownload::DataBytesPtr>("WebDownload::DataBytesPtr");
    qRegisterMetaType<URLProcessor::Result>("URLProcessor::Result");
    return 0;
}

}  // namespace

WebDownload::WebDownload(std::shared_ptr<URLProcessor> processor, std::string url)
    : url_(std::move(url)), processor_(std::move(processor)) {
    // The local static makes RegisterTypes run on the first construction only, and C++ makes that
    // initialisation happen once even across threads.
    static const int registered = RegisterTypes();
    (void)registered;
}

WebDownload::~WebDownload() = default;

void WebDownload::SetLimits(size_t max_bytes, std::chrono::milliseconds max_duration) {
    max_bytes_ = max_bytes;
    max_duration_ = max_duration;
}

// Loaded atomically because Start clears processor_ on the worker thread while Stop may come from
// another one; after a finished download the pointer is null and nothing happens.
void WebDownload::Stop() {
    auto processor = std::atomic_load(&processor_);
    if (processor && !processor->IsStopped()) processor->Stop();
}

// Runs on the worker thread as a queued slot; a second call is refused so the processor is opened
// only once.
void WebDownload::Start() {
    if (started_) {
        LOG_ERROR << "already downloading";
        return;
    }
    started_ = true;
    auto processor = std::atomic_load(&processor_);
    if (!processor || !processor->Open(nullptr)) {
        LOG_ERROR << "failed to open url processor";
        Q_EMIT Failed(URLProcessor::OtherFailed);
        return;
    }
    // Set when the loop has already emitted a result, so that the result of Finish below does not
    // emit a second one.
    bool emitted = false;
    processor->Get(DispatcherUrl(url_), false, true, ByteRange(), true);

    // Read in chunks, with a bound on the size and on the whole time: a server that trickles or
    // sends without end must not hold the worker thread or fill the memory.
    auto data = std::make_shared<DataBytes>();
    const auto started = std::chrono::steady_clock::now();
    std::vector<char> chunk(kChunk);
    for (;;) {
        StreamBuffer buffer{chunk.data(), chunk.size()};
        uint64_t count = 0;
        const int read = processor->Read(buffer, &count);
        if (read == kStreamOk) {
            // Checked before appending: with the default 4,194,304-byte limit, 4,194,300 bytes
            // held and a full 4,096-byte chunk make 4,198,396, so the download fails without
            // growing the buffer.
            if (data->size() + count > max_bytes_) {
                LOG_WARNING << "Download of more than " << max_bytes_ << " bytes refused.";
                processor->Stop();
                Q_EMIT Failed(URLProcessor::OtherFailed);
                emitted = true;
                break;
            }
            data->insert(data->end(), chunk.data(), chunk.data() + count);
            // Time is tested only after a chunk arrives, so a Read that blocks is bounded by the
            // processor, not by this check.
            if (std::chrono::steady_clock::now() - started > max_duration_) {
                LOG_WARNING << "Download took longer than " << max_duration_.count() << " ms; given up.";
                processor->Stop();
                Q_EMIT Failed(URLProcessor::NetworkFailed);
                emitted = true;
                break;
            }
            continue;
        }
        // A stopped stream comes from Stop on another thread; a plain end of stream emits nothing
        // here and leaves the outcome to Finish.
        if (read == kStreamStopped) {
            Q_EMIT Stopped();
            emitted = true;
        } else if (read != kStreamEnd) {
            Q_EMIT Failed(URLProcessor::OtherFailed);
            emitted = true;
        }
        break;
    }
    // Finish is asked in every case; its result is used only when nothing was emitted in the loop.
    const URLProcessor::Result result = processor->Finish();
    if (!emitted) {
        if (result == URLProcessor::Stopped)
            Q_EMIT Stopped();
        else if (result == URLProcessor::Succeeded)
            Q_EMIT Ready(data);
        else
            Q_EMIT Failed(result);
    }
    processor->Close();
    // Cleared atomically so that a later Stop from another thread finds no processor.
    std::atomic_store(&processor_, std::shared_ptr<URLProcessor>());
    Q_EMIT Finished();
}

AsyncWebDownloader::AsyncWebDownloader(std::shared_ptr<URLProcessorFactory> factory) : factory_(std::move(factory)) {
    thread_.setObjectName(QString::fromLatin1(kThreadName));
}

// Disconnecting first keeps OnDownloadFinished from running during destruction; Stop ends each
// running read, and quit and wait join the thread before the downloads are released.
AsyncWebDownloader::~AsyncWebDownloader() {
    if (!downloads_.isEmpty()) {
        for (const auto& download : downloads_) {
            download->disconnect(this);
            download->Stop();
        }
        thread_.quit();
        thread_.wait();
        downloads_.clear();
    }
    factory_.reset();
}

std::shared_ptr<WebDownload> AsyncWebDownloader::CreateDownload(std::string url) {
    // Without a factory the processor is null, and Start then fails with OtherFailed.
    auto download = std::make_shared<WebDownload>(factory_ ? factory_->Create(true) : nullptr, std::move(url));
    connect(download.get(), &WebDownload::Finished, this, &AsyncWebDownloader::OnDownloadFinished);
    // The thread runs only while downloads exist, so the first one starts it.
    if (downloads_.isEmpty()) thread_.start(QThread::InheritPriority);
    if (!downloads_.contains(download.get())) downloads_.insert(download.get(), download);
    // Moved after connecting: Finished then arrives queued on this object's thread, and Start runs
    // on thread_.
    download->moveToThread(&thread_);
    return download;
}

void AsyncWebDownloader::StartDownload(const std::shared_ptr<WebDownload>& download) {
    // The connection is removed right after the emit, so this signal reaches only this one
    // download; the queued call already posted is still delivered.
    connect(this, &AsyncWebDownloader::StartCurrentDownload, download.get(), &WebDownload::Start);
    Q_EMIT StartCurrentDownload();
    disconnect(this, &AsyncWebDownloader::StartCurrentDownload, nullptr, nullptr);
}

void AsyncWebDownloader::OnDownloadFinished() {
    auto* download = qobject_cast<WebDownload*>(sender());
    if (!download) {
        LOG_ERROR << "invalid signal sender";
        return;
    }
    auto it = downloads_.find(download);
    if (it == downloads_.end()) {
        LOG_ERROR << "unknown worker";
        return;
    }
    // The download may go with this; the signal that brought us here has been delivered.
    std::shared_ptr<WebDownload> keep = it.value();
    downloads_.erase(it);
    // Once the last download is gone the thread quits; wait lets the worker's Start finish
    // returning before the download is released.
    if (downloads_.isEmpty()) {
        thread_.quit();
        thread_.wait();
    }
    keep.reset();
}
