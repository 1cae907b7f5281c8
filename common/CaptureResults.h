#pragma once

// What follows a capture on the GUI thread: the upload engine's notice that the image is saved,
// the upload result (the public link onto the clipboard or into a sharing target, or the failure
// told to the user) and the editor's "Copy image". Every message goes through the balloon queue.

#include "common/dudaruvovivo/UploadResult.h"
#include "common/linux/DesktopOpener.h"

#include <QObject>
#include <QPixmap>
#include <QUrl>

#include <functional>
#include <string>

class NotifyQueueManager;

class CaptureResults {
public:
    // Hands a URL to the desktop (browser, mail client or image viewer) and tells `done` what came
    // of it while `context` lives; desktop_opener::Open unless a test says otherwise.
    using UrlOpener = std::function<void(const QUrl&, QObject* context, desktop_opener::Done done)>;
    // The balloon queue as it is at the moment of the call; null when there is none.
    using QueueGetter = std::function<NotifyQueueManager*()>;

    // The balloon of a link that the desktop has nothing to open with (no xdg-open, no browser, or
    // an opener that gave up at once).
    static constexpr char kNothingOpensTheLink[] = "No program found to open the link";
    // ... when the link went onto the clipboard instead, so that the user still has it.
    static constexpr char kNothingOpensTheLinkCopied[] =
        "No program found to open the link. The link has been copied to the clipboard";
    // ... and for a kept screenshot that nothing can show: its path goes onto the clipboard.
    static constexpr char kNothingOpensTheFileCopied[] =
        "No program found to open the file. Its path has been copied to the clipboard";

    explicit CaptureResults(QueueGetter queue, UrlOpener opener = UrlOpener());

    void OnScreenshotUploadFinished(const UploadResult& up_res);
    void OnScreenshotIsCopied();
    // Screenshots an earlier run left unfinished were moved into the kept folder.
    void OnLeftoversKept(int count);
    // ... or no kept folder took them: they stay in the temporary folder.
    void OnLeftoversNotKept(int count);
    void OnScreenshotCopyToClipboard(const QPixmap& pm);
    // Queues a balloon; without a queue only an error line is logged.
    void ShowBalloon(const std::string& text, const std::string& payload = std::string());
    // Hands `url` to the desktop; when nothing can open it (found at once, or when the opener gave
    // up soon after its start), `keep` (the link itself, or the path of a local file) goes onto the
    // clipboard and a balloon says so, so that the user does not lose it. With `keep` empty only
    // the balloon comes.
    void Open(const QUrl& url, const std::string& keep);
    // The second half of Open, for a URL that something else failed to open.
    void KeepUnopened(const QUrl& url, const std::string& keep);

private:
    void CopyLink(const std::string& link);
    // Puts the text onto the clipboard; true when the clipboard holds it afterwards.
    bool CopyText(const std::string& text);

    QueueGetter queue_;
    UrlOpener opener_;
    // The context of the opener's late answers: none reaches a gone object.
    QObject alive_;
};
