#pragma once

#include "common/SilenceBudget.h"
#include "common/URLProcessor.h"

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

typedef void CURL;
typedef void CURLM;
struct curl_slist;
class ContentHasher;

// The libcurl transfer object. Each object owns one easy handle and, for each request, takes a
// multi handle (with the connections it keeps open) from the process-wide CurlConnections; it
// drives its transfer from the caller's thread inside Read, Write and Finish. TLS peer and host checks are on
// for every request unless the proxy record's noVerifySsl (the "-noVerify" switch) turns them off;
// only http and https are allowed, redirects included.
class URLProcessorImpl : public URLProcessor {
public:
    // The transfer states; their numbers appear in the "req" counter's detail ("4_" + state).
    enum State {
        Closed = 0,
        Ready = 1,
        Receiving = 2,
        ReceiveDone = 3,
        Sending = 4,
        SendPaused = 5,
        SendDone = 6,
        Failed = 7,
        StoppedState = 8,
        Done = 9,
    };

    URLProcessorImpl(const boost::function<bool()>& spare_callback, bool counters_on,
                     const boost::function<void()>& forbidden_callback, const std::string& user_agent);
    ~URLProcessorImpl() override;

    void Resume() override;
    // Takes effect at once: a Read, Write or Finish that is driving a transfer on another thread
    // sees it within one poll and returns "stopped"; a HEAD is aborted.
    void Stop() override;
    int Read(StreamBuffer& buffer, uint64_t* count) override;
    void Close() override;
    Result Finish() override;
    void Get(const DispatcherUrl& url, bool addAuth, bool ignored, ByteRange range = ByteRange(),
             bool followRedirects = false) override;
    Result Head(const DispatcherUrl& url, uint64_t* contentLength, bool addAuth) override;
    bool IsStopped() const override { return stopped_; }
    Hash GetContentHash() const override { return last_hash_; }
    int GetResponseCode() const override { return response_code_; }
    void Put(const DispatcherUrl& url, uint64_t size, bool addAuth) override;
    std::string GetUrl() const override { return url_; }
    bool Open(std::string* headersOut) override;
    void Post(const DispatcherUrl& url, const StreamBuffer& body, bool addAuth) override;
    void PostFile(const DispatcherUrl& url, const std::wstring& path, bool addAuth) override;
    void SendMail(const DispatcherUrl& url, const std::string& from, const std::string& recipient) override;
    void ResetCallbacks() override;
    void SetToken(const std::string& token) override;
    void SetNetworkSettings(const NetworkSettings& settings) override;
    unsigned int GetSpeed() override;
    int Write(const StreamBuffer& buffer) override;

    bool GetVerifySsl();
    void SetVerifySsl(bool verify);
    NetworkSettings GetNetworkSettings();
    int GetState() const { return state_; }

    // How long Read and Write wait for a transfer that moves no byte before they give up
    // (30 seconds unless a test shortens it). Process-wide.
    static void SetStallLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds GetStallLimit();
    // How long the answer may take once a body of `body_bytes` is out: the server may hash or
    // store a large body before it answers, so the base (two minutes unless a test shortens it)
    // grows by a second per MiB. Process-wide.
    static constexpr std::chrono::milliseconds kDefaultAnswerWaitBase{120000};
    static void SetAnswerWaitBase(std::chrono::milliseconds base);
    static std::chrono::milliseconds AnswerWaitLimit(uint64_t body_bytes);
    bool AnswerTimedOut() const override { return answer_timed_out_; }
    // Once the first byte of an answer with a known cap has come, the rest must come within the
    // time the cap takes at this rate (16 KiB/s, far below any real link: a 64 KiB answer within
    // 4 s, a 16 MiB storage reply within 17 minutes), so that a drip cannot hold its caller for
    // hours. The server's time before the first byte is silence, bounded by the stall limit alone.
    // Process-wide; tests change it.
    static constexpr uint64_t kDefaultAnswerBoundBytesPerSecond = 16 * 1024;
    static void SetAnswerBoundRate(uint64_t bytes_per_second);
    static std::chrono::milliseconds AnswerBound(uint64_t cap);
    // An answer that has begun and then brings fewer than this many bytes per second over a
    // whole stall window (30 s) is cut: a server that sends a byte now and then is not silent,
    // but no working one is that slow.
    static constexpr uint64_t kAnswerFloorBytesPerSecond = 1024;
    void LimitNextAnswer(uint64_t cap) override;
    void AnswerUnusable() override;
    void MarkNextAsLookup() override;
    void WarmUp(const DispatcherUrl& url) override;
    // How long a warm-up may take, and so how long a request waits for one (three seconds unless
    // a test changes it). Process-wide.
    static constexpr std::chrono::milliseconds kDefaultWarmUpLimit{3000};
    // How long a lookup (MarkNextAsLookup) on a connection kept from an earlier request waits for
    // the first byte of its answer before it goes again on a new connection (four seconds unless
    // a test changes it): a connection the network dropped without a word swallows requests, and
    // a lookup changes nothing when it is answered twice. No other request is ever sent again for
    // being slow. Process-wide.
    static constexpr std::chrono::milliseconds kDefaultLookupFirstByteLimit{4000};
    static void SetLookupFirstByteLimit(std::chrono::milliseconds limit);
    static void SetWarmUpLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds GetWarmUpLimit();

    // Process-wide set-up of libcurl and OpenSSL, once, before any other thread exists.
    static bool GlobalInit();
    // Skipped once a thread that may still use libcurl was left running (NoteThreadLeftRunning):
    // libcurl forbids its global clean-up while another thread uses it.
    static void GlobalCleanup();
    static void NoteThreadLeftRunning();
    static bool IsGlobalInitialized();

    // libcurl callbacks (public for the C trampolines and the fuzz target of the receive path).
    size_t OnReceive(const char* data, size_t size);
    size_t OnSend(char* buffer, size_t size);
    size_t OnHeader(const char* data, size_t size);
    int OnProgress();
    int OnSeek(int64_t offset, int origin);
    // Seam for the fuzz target: makes `target` the receive buffer as Read does.
    void SetReceiveTargetForTest(char* target, size_t size, State state);
    size_t ReceiveTargetLeftForTest() const { return target_left_; }
    int ReadOverflowForTest(StreamBuffer& buffer, uint64_t* count);

private:
    enum Kind { KindGet, KindHead, KindPost, KindPostFile, KindPut, KindMail };

    // Stores the url and sets the handle up; false (state Stopped or Failed) when nothing is to run.
    bool BeginRequest(const DispatcherUrl& url, bool addAuth, bool followRedirects, Kind kind);
    bool Setup(const DispatcherUrl& url, bool addAuth, bool followRedirects, Kind kind);
    bool MakeHandles();
    bool TakeMulti(const std::string& origin);
    void GiveMultiBack();
    void ResetHandle();
    void StartTransfer(State state);
    void LogCookies();
    bool Step(int* running);
    void Detach();
    void WaitForActivity();
    void ClearOverflow();
    void ReleaseRequestResources();
    Result Classify(std::string* detail);
    bool TakeDoneMessage();
    bool MaySendAgain();
    void NoteAnswerBytes(size_t size);
    int TransferSocket();
    void NoteBodyLeaving(std::chrono::steady_clock::time_point now);
    // When the silence of the request in flight began, for the work it serves (`now` when none).
    std::chrono::steady_clock::time_point SilentSince(std::chrono::steady_clock::time_point now) const;
    void NoteAnswerProgress(std::chrono::steady_clock::time_point now);
    // Spends the request's silence; `answered` when it ended with an answer its caller can use.
    void SpendSilence(bool answered);
    // Marks when Read or Write stopped waiting for the transfer.
    class WatchedUntilReturn {
    public:
        explicit WatchedUntilReturn(URLProcessorImpl* owner) : owner_(owner) {}
        ~WatchedUntilReturn();
        WatchedUntilReturn(const WatchedUntilReturn&) = delete;
        WatchedUntilReturn& operator=(const WatchedUntilReturn&) = delete;

    private:
        URLProcessorImpl* owner_;
    };
    const char* AnswerTooSlow(std::chrono::steady_clock::time_point now);
    void SendAgainOnNewConnection(const char* why);
    bool MaySendUploadAgain();
    void SendUploadAgainOnNewConnection();
    void SetNoExpect();
    Result MapStatus(long status);
    void RecordSpeed();
    std::string LoggableUrl() const;
    int DeliverOverflow(StreamBuffer& buffer, uint64_t* count);

    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;      // taken from the shared connections for one request at a time
    std::string multi_origin_;
    bool open_ = false;  // between Open and Close; the handles come with the first request
    bool attached_ = false;
    bool cookie_engine_on_ = false;
    std::string token_;
    boost::mutex callback_lock_;
    boost::function<bool()> spare_callback_;
    boost::function<void()> forbidden_callback_;
    const bool counters_on_;
    const std::string user_agent_;
    boost::mutex settings_lock_;
    NetworkSettings settings_;
    std::string url_;
    std::atomic<int> response_code_{1};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> in_head_{false};
    std::atomic<bool> answer_timed_out_{false};
    // The cap LimitNextAnswer gave for the next request, 0 for none; taken by that request.
    uint64_t next_answer_cap_ = 0;
    bool next_is_lookup_ = false;
    // The current request's answer cap (0 for none) and whether it is a lookup.
    uint64_t answer_cap_ = 0;
    bool lookup_ = false;
    // Bytes of the current answer (headers and body), and when its first byte came.
    uint64_t answer_bytes_ = 0;
    bool answer_begun_ = false;
    // The headers coming now belong to an interim (1xx) answer.
    bool interim_block_ = false;
    std::chrono::steady_clock::time_point answer_began_;
    // The rate floor's window: where it began and how many answer bytes had come by then.
    std::chrono::steady_clock::time_point floor_window_start_;
    uint64_t floor_window_bytes_ = 0;
    std::string* headers_ = nullptr;
    curl_slist* resolve_list_ = nullptr;
    curl_slist* header_list_ = nullptr;
    curl_slist* recipients_ = nullptr;
    const std::set<int> ssl_errors_;
    boost::mutex speed_lock_;
    unsigned int speed_ = 1;
    boost::mutex operation_lock_;
    std::atomic<int> state_{Closed};

    // Receive side.
    char* target_ = nullptr;
    size_t target_left_ = 0;
    std::vector<char> overflow_;
    size_t overflow_pos_ = 0;
    uint64_t received_ = 0;
    std::shared_ptr<ContentHasher> hasher_;
    Hash last_hash_;

    // Send side.
    // What the PUT's body handed to libcurl so far, kept until its answer begins, so that libcurl
    // can rewind the body when it sends the request again after meeting a kept connection dead
    // before any answer byte. Up to a bound; past it the body cannot be rewound.
    std::vector<char> replay_;
    size_t replay_pos_ = 0;
    bool replay_on_ = false;
    const char* pending_ = nullptr;
    size_t pending_left_ = 0;
    bool consumed_ = false;
    FILE* post_file_ = nullptr;

    // Bumped by every callback that moves bytes; the stall limit measures time without a change.
    uint64_t activity_ = 0;

    // The transfer's end as libcurl told it, once taken from the multi handle's queue.
    bool done_known_ = false;
    int done_code_ = 0;
    // The request has been sent again on a new connection (it is, at most once).
    bool sent_again_ = false;
    std::chrono::steady_clock::time_point request_started_;
    // The silence of the request (SilenceBudget), all from its start on: when a byte of it last
    // moved either way; when it last moved the work on going out (its request and body handed
    // over, the body leaving the system's buffers); when it last moved the work on at all (that,
    // or an answer coming at the floor rate); and when Read or Write last stopped waiting for it.
    // Spent at Finish while open: from the last byte for a request answered, from the last byte
    // that went out for one that was not. An answered request's wait up to its last byte stays
    // unspent until the next request (AnswerUnusable); its wait for the answer, until `kept_until_`,
    // is kept with the try meanwhile.
    std::chrono::steady_clock::time_point moved_at_;
    std::chrono::steady_clock::time_point sent_at_;
    std::chrono::steady_clock::time_point progress_at_;
    std::chrono::steady_clock::time_point watched_until_;
    std::chrono::steady_clock::time_point kept_until_;
    bool silence_open_ = false;
    bool answer_unspent_ = false;
    // The request counts its whole time as silence (SilenceBudget::WholeTime).
    bool whole_time_ = false;
    int64_t untaken_ = -1;
};
