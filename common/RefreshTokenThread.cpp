/*
 * Revokes one refresh token: run asks discovery for the revocation address, adds the
 * percent-encoded token as a query parameter, sends a GET, reads the answer away and logs any
 * failure. Interrupt may come from another thread at any point; lock_ shows it whether run is in
 * the lookup or holds a transfer, and interrupted_ makes run stop a transfer it stores later.
 */
#include "common/RefreshTokenThread.h"

#include "common/CloudUtils.h"
#include "common/DispatcherClient.h"
#include "common/Logger.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorFactory.h"

#include <vector>

namespace {

// Room for each read of the discarded answer.
const size_t kDrainBufferSize = 1024;

}  // namespace

RefreshTokenThread::RefreshTokenThread(std::shared_ptr<URLProcessorFactory> url_processor_factory,
                                       const std::string& refresh_token,
                                       std::shared_ptr<DispatcherClient> dispatcher_client)
    : url_processor_factory_(std::move(url_processor_factory)),
      refresh_token_(refresh_token),
      dispatcher_client_(std::move(dispatcher_client)) {}

RefreshTokenThread::~RefreshTokenThread() = default;

void RefreshTokenThread::Interrupt() {
    bool in_lookup = false;
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        interrupted_ = true;
        in_lookup = in_lookup_;
        if (transfer_ && !transfer_->IsStopped()) transfer_->Stop();
    }
    // A discovery lookup that hangs is ended too. Outside the lock: the stop waits for the lookup,
    // whose end takes the lock.
    if (in_lookup && dispatcher_client_) dispatcher_client_->Stop();
}

void RefreshTokenThread::run() {
    DispatcherUrl url;
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        // An Interrupt before the start ends the thread without any network use.
        if (interrupted_) return;
        in_lookup_ = true;
    }
    const bool found =
        dispatcher_client_ && dispatcher_client_->GetUrl(DispatcherClient::OAuthRevoke, &url) == DispatcherClient::Succeeded;
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        in_lookup_ = false;
    }
    if (!found) {
        LOG_ERROR << "Failed revoke token.";
        return;
    }
    // The token goes percent-encoded, so that "+", "&" or "=" in it reach the service unchanged.
    std::string encoded;
    UrlEncode(refresh_token_, &encoded);
    // After a query the discovered address may already have, as one more parameter.
    url.AppendToUrl(url.GetUrl().find('?') == std::string::npos ? "?refresh_token=" : "&refresh_token=");
    url.AppendToUrl(encoded);

    // Failing to get or open a transfer ends the thread with only a log line.
    std::shared_ptr<URLProcessor> transfer = url_processor_factory_ ? url_processor_factory_->Create(true) : nullptr;
    if (!transfer || !transfer->Open(nullptr)) {
        LOG_ERROR << "Failed open URLProcessor.";
        return;
    }
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        transfer_ = transfer;
        // Covers an Interrupt between Open and this store: it set the flag but found no transfer
        // to stop.
        if (interrupted_) transfer->Stop();
    }

    transfer->Get(url, false, false, ByteRange(), false);
    std::vector<char> buffer(kDrainBufferSize);
    // The body is discarded; any Read result but 1 ends the loop, and Finish gives the outcome.
    for (;;) {
        StreamBuffer chunk{buffer.data(), buffer.size()};
        uint64_t count = 0;
        if (transfer->Read(chunk, &count) != 1) break;
    }
    const URLProcessor::Result result = transfer->Finish();
    if (result != URLProcessor::Succeeded) LOG_WARNING << "Failed refresh token, result: " << result << ".";
    transfer->Close();

    boost::unique_lock<boost::mutex> guard(lock_);
    // Cleared under the lock so a later Interrupt does not stop a closed transfer.
    transfer_.reset();
}
