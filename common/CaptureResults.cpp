#include "common/CaptureResults.h"

#include "common/linux/DesktopOpener.h"
#include "common/CloudUtils.h"
#include "common/Language.h"
#include "common/Logger.h"
#include "common/NotifyQueueManager.h"
#include "common/SharingTargets.h"
#include "common/VadezuZozode.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

namespace {

const char kPublicCounter[] = "dudaruvovivo_public";

}  // namespace

CaptureResults::CaptureResults(QueueGetter queue, UrlOpener opener)
    : queue_(std::move(queue)), opener_(std::move(opener)) {
    if (!opener_) opener_ = &desktop_opener::Open;
}

void CaptureResults::ShowBalloon(const std::string& text, const std::string& payload) {
    NotifyQueueManager* queue = queue_ ? queue_() : nullptr;
    if (!queue) {
        LOG_ERROR << "Notification manager is not initialized.";
        return;
    }
    LOG_INFO << "Balloon queued: " << text;
    queue->Push(text, payload);
}

void CaptureResults::Open(const QUrl& url, const std::string& keep) {
    // Only what this program builds is handed to the desktop: the sharing targets' web and mail
    // addresses, the service's pages and the local copy of a screenshot.
    const QString scheme = url.scheme();
    if (scheme != "https" && scheme != "http" && scheme != "mailto" && !url.isLocalFile()) {
        LOG_ERROR << "Refused to open an address with the scheme \"" << QStringToUtf8(scheme) << "\".";
        return;
    }
    opener_(url, &alive_, [this, url, keep](desktop_opener::Outcome outcome) {
        if (outcome == desktop_opener::Outcome::kNotOpened) KeepUnopened(url, keep);
    });
}

void CaptureResults::KeepUnopened(const QUrl& url, const std::string& keep) {
    // The user asked for the link (or the file) and would otherwise lose it: the upload and the
    // publishing are done, only the desktop has nothing to open it with.
    LOG_WARNING << "No program to open " << (url.isLocalFile() ? "the kept file" : "the link") << " was found.";
    if (keep.empty() || !CopyText(keep)) {
        ShowBalloon(Language::Translate(kNothingOpensTheLink));
        return;
    }
    ShowBalloon(Language::Translate(url.isLocalFile() ? kNothingOpensTheFileCopied : kNothingOpensTheLinkCopied));
}

bool CaptureResults::CopyText(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        LOG_ERROR << "Failed to get application clipboard.";
        return false;
    }
    clipboard->setText(Utf8ToQString(text), QClipboard::Clipboard);
    const std::string actual = QStringToUtf8(clipboard->text(QClipboard::Clipboard));
    if (actual == text) return true;
    // Only the length of what is there: another program's text may be a password just copied.
    LOG_ERROR << "Invalid text in pasteboard. Expected: \"" << text << "\", actual: " << actual.size()
              << " bytes of other text.";
    return false;
}

void CaptureResults::CopyLink(const std::string& link) {
    if (!QGuiApplication::clipboard()) {
        LOG_ERROR << "Failed to get application clipboard.";
        return;
    }
    const bool copied = CopyText(link);
    VadezuZozode::Instance().Counter(kPublicCounter, 1, "clipboard");
    // The user must not be told that the link is there when it is not.
    if (!copied) {
        ShowBalloon(Language::Translate("Unable to copy the link"));
        return;
    }
    ShowBalloon(Language::Translate("Link copied"), link);
}

void CaptureResults::OnScreenshotUploadFinished(const UploadResult& up_res) {
    if (!up_res.public_link.empty()) {
        const int task = static_cast<int>(up_res.task);
        if (task == utils::CopyLink) {
            CopyLink(up_res.public_link);
            return;
        }
        const SharingTarget* target = FindSharingTarget(task);
        if (!target) {
            LOG_ERROR << "Invalid dudaruvovivo task.";
            return;
        }
        VadezuZozode::Instance().Counter(kPublicCounter, 1, target->counter_word);
        Open(QUrl(Utf8ToQString(MakeSharingUrl(*target, up_res.public_link)), QUrl::TolerantMode), up_res.public_link);
        return;
    }

    std::string text;
    switch (up_res.error) {
        case UploadResult::kNoSpace: text = Language::Translate("Your disk is full"); break;
        case UploadResult::kPublicLinkLimit:
            text = Language::Translate("Failed to create a link. Public link quota reached");
            break;
        default: text = Language::Translate("Failed to save a screenshot"); break;
    }
    if (!up_res.local_path.empty()) {
        // A file only in the temporary folder is not called saved: that folder may be emptied at
        // the next start of the computer. Opening it lets the user save it elsewhere.
        ShowBalloon(up_res.in_temporary_folder
                        ? Language::Translate("Failed to create a link. The screenshot is only in a temporary folder")
                        : Language::Translate("Failed to create a link. File has been saved on your PC in the sync folder"));
        Open(QUrl::fromLocalFile(Utf8ToQString(up_res.local_path)), up_res.local_path);
        return;
    }
    ShowBalloon(text);
}

void CaptureResults::OnLeftoversKept(int count) {
    if (count <= 0) return;
    ShowBalloon(Language::Translate("Screenshots that were not uploaded have been saved on your PC in the sync folder"));
}

void CaptureResults::OnLeftoversNotKept(int count) {
    if (count <= 0) return;
    ShowBalloon(Language::Translate("Screenshots that were not uploaded remain in a temporary folder"));
}

void CaptureResults::OnScreenshotIsCopied() { ShowBalloon(Language::Translate("Saving...")); }

void CaptureResults::OnScreenshotCopyToClipboard(const QPixmap& pm) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        LOG_ERROR << "Failed to get application clipboard.";
        return;
    }
    clipboard->setImage(pm.toImage(), QClipboard::Clipboard);
    ShowBalloon(Language::Translate("Screenshot copied to the clipboard"));
}
