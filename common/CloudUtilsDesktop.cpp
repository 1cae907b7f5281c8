// Questions about the process's surroundings: desktop, folders, clipboard, inodes and images.

#include "common/CloudUtils.h"

#include "common/FileSystemUtils.h"
#include "common/Logger.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#ifndef TALVEX_WEBSITE_URL
// Used only by GetDownloadPageUrl. A build that defines the macro replaces this default.
#define TALVEX_WEBSITE_URL "https://talvex.invalid/"
#endif

// ASCII-lowercases the whole value and needs an exact match: "GNOME" gives Gnome, while a list
// such as "ubuntu:GNOME" gives Other.
DesktopEnvironment GetDesktopEnvironment() {
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    std::string name = value ? value : "";
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name == "unity") return DesktopEnvironment::Unity;
    if (name == "gnome") return DesktopEnvironment::Gnome;
    if (name == "kde") return DesktopEnvironment::Kde;
    if (name == "mate") return DesktopEnvironment::Mate;
    return DesktopEnvironment::Other;
}

std::string GetHomePath() {
    const char* value = std::getenv("HOME");
    return value ? value : "";
}

std::string GetTempPath() {
    const char* value = std::getenv("TMPDIR");
    return value ? value : "/tmp";
}

std::string GetClipboardText() {
    // clipboard() needs a GUI application object. Without one, or with only a core application,
    // qobject_cast gives null and the call is skipped.
    QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                                ? QGuiApplication::clipboard()
                                : nullptr;
    if (!clipboard) {
        LOG_ERROR << "Failed to get appliction clipboard.";
        return std::string();
    }
    return QStringToUtf8(clipboard->text(QClipboard::Clipboard));
}

std::string MakeUniqueMarker() { return "DERAV_URIZAZ_ARIVIV_IVEDUV"; }

// Trailing slashes are stripped so the join has exactly one: "site/" and "site//" both lead to
// "site/desktop/download/linux".
QString GetDownloadPageUrl() {
    std::string site = TALVEX_WEBSITE_URL;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return QString::fromUtf8((site + "/desktop/download/" + "linux").c_str());
}

uint64_t GetInode(const std::string& path) {
    struct stat info {};
    if (::stat(ToNativePath(path).c_str(), &info) != 0) {
        // errno is saved at once, before logging can overwrite it.
        const int error = errno;
        if (error == ENOENT) {
            LOG_WARNING << "Failed to get inode. No such file or dir.";
        } else {
            LOG_ERROR << "Failed to get inode. Stat failed with errno=\"" << error << "\".";
        }
        return 0;
    }
    // A regular file with more than one hard link gets 0 and an info line, as does any other
    // non-folder whose link count is not 1.
    if (S_ISDIR(info.st_mode) || info.st_nlink == 1) {
        if (info.st_ino == 0) {
            LOG_WARNING << "Inode is zero. Probably fs is not supported this.";
            return 0;
        }
        return static_cast<uint64_t>(info.st_ino);
    }
    LOG_INFO << "More than one link to \"" << path << "\". Number of links: " << info.st_nlink << ".";
    return 0;
}

QString GetFileName(const QString& path) { return QFileInfo(path).fileName(); }

int GetFileNo(FILE* file) { return fileno(file); }

QImage LoadImage(const QString& path) { return QImage(path); }

QPixmap LoadPixmap(const QString& path) { return QPixmap(path, nullptr, Qt::AutoColor); }

QPixmap LoadPixmap(const QString& path, const QSize&) { return LoadPixmap(path); }

// Scales the logical rectangle by the image's device pixel ratio and rounds. With ratio 2, (10.5,
// 0, 20, 20) copies (21, 0, 40, 40).
QImage CopyImageRect(const QImage& image, const QRectF& rect) {
    const qreal ratio = image.devicePixelRatio();
    return image.copy(qRound(rect.x() * ratio), qRound(rect.y() * ratio), qRound(rect.width() * ratio),
                      qRound(rect.height() * ratio));
}
