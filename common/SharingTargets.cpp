/*
 * A fixed table of six share targets, looked up by task number, and the builder that turns a
 * public link into each target's share address.
 */
#include "common/SharingTargets.h"

#include "common/CloudUtils.h"

#include <QString>

namespace {

// Fields follow SharingTarget's order: task, label, icon key, shortcut, URL template, suffix,
// counter word.
const SharingTarget kTargets[] = {
    {utils::ShareEmail, "E-mail", "email", "Ctrl+E", "mailto:?body=%1", "?e", "email"},
    {utils::ShareTelegram, "Telegram", "telegram", "Ctrl+T", "https://t.me/share/url?url=%1", "?tg", "telegram"},
    {utils::ShareWhatsApp, "WhatsApp", "whatsapp", "Ctrl+W", "https://wa.me/?text=%1", "?wa", "whatsapp"},
    {utils::ShareLinkedIn, "LinkedIn", "linkedin", "Ctrl+L", "https://www.linkedin.com/sharing/share-offsite/?url=%1",
     "?li", "linkedin"},
    {utils::ShareFacebook, "Facebook", "facebook", "Ctrl+F", "https://www.facebook.com/sharer/sharer.php?u=%1", "?fb",
     "facebook"},
    {utils::ShareReddit, "Reddit", "reddit", "Ctrl+R", "https://www.reddit.com/submit?url=%1", "?rd", "reddit"},
};

}  // namespace

const SharingTarget* FindSharingTarget(int task) {
    for (const SharingTarget& target : kTargets)
        if (static_cast<int>(target.task) == task) return &target;
    return nullptr;
}

std::string MakeSharingUrl(const SharingTarget& target, const std::string& link) {
    std::string encoded;
    // The suffix is appended before encoding, so its characters are percent-encoded along with the
    // link.
    UrlEncode(link + target.suffix, &encoded);
    // arg replaces the template's "%1" in one pass: the "%XX" escapes of the link are not read again.
    return QStringToUtf8(QString::fromLatin1(target.url_template).arg(QString::fromLatin1(encoded.c_str()), 0));
}
