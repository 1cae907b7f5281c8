#include "common/SystemLocations.h"

#include "common/CloudUtils.h"
#include "common/FileSystemUtils.h"
#include "common/Logger.h"

#include <QIcon>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace SystemLocations {

namespace {

const char kDesktopFileName[] = "talvex-dudaruvovivo.desktop";
// How often a lookup that may be stopped looks at its stop condition.
const int kOsVersionStopPollMs = 20;
const mode_t kAutostartFileMode = 0644;

std::string AutostartFolder() {
    std::string folder = GetHomePath();
    return AppendPathComponent(folder, ".config/autostart");
}

// Why a copy failed, as the system words it.
struct CopyError {
    int error = 0;
    bool chmod_failed = false;
};

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Copies a regular file into a new file that must not exist yet: O_EXCL with O_NOFOLLOW never
// writes through a link standing at the target. A failed copy leaves nothing behind.
bool CopyRegularFile(const std::string& from, const std::string& to, CopyError* result) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        result->error = errno;
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kAutostartFileMode);
    if (out < 0) {
        result->error = errno;
        ::close(in);
        return false;
    }
    char buffer[16384];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!WriteAll(out, buffer, static_cast<size_t>(got))) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        result->error = errno;
        ::close(in);
        ::close(out);
        ::unlink(to.c_str());
        return false;
    }
    ::close(in);
    // The mode is set exactly, whatever the umask; a failure leaves the copy in place.
    if (::fchmod(out, kAutostartFileMode) != 0) {
        result->error = errno;
        result->chmod_failed = true;
        ::close(out);
        return false;
    }
    if (::close(out) != 0) {
        result->error = errno;
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

// A link is copied as a link and a folder as a folder, like a plain file-system copy would.
bool CopyDesktopFile(const std::string& from, const std::string& to, CopyError* result) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        result->error = errno;
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t length = ::readlink(from.c_str(), &target[0], target.size());
        if (length < 0) {
            result->error = errno;
            return false;
        }
        target.resize(static_cast<size_t>(length));
        // A link has no mode of its own; changing one would change the file it names.
        if (::symlink(target.c_str(), to.c_str()) != 0) {
            result->error = errno;
            return false;
        }
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) {
            result->error = errno;
            return false;
        }
        if (::chmod(to.c_str(), kAutostartFileMode) != 0) {
            result->error = errno;
            result->chmod_failed = true;
            return false;
        }
        return true;
    }
    return CopyRegularFile(from, to, result);
}

}  // namespace

std::string GetAutostartSourcePath() {
    const char* overridden = std::getenv("TALVEX_AUTOSTART_SOURCE");
    if (overridden != nullptr && overridden[0] != '\0') return overridden;
    return TALVEX_AUTOSTART_SOURCE;
}

std::string GetAutostartFilePath() { return JoinPath(AutostartFolder(), kDesktopFileName); }

bool IsAutostartEnabled() {
    boost::system::error_code error;
    const fs::file_status status = fs::status(ToNativePath(GetAutostartFilePath()), error);
    if (fs::exists(status)) return true;
    if (error && error != boost::system::errc::no_such_file_or_directory) {
        LOG_ERROR << "Failed to check if autostart file exists. Error message: \"" << error.message() << "\".";
    }
    return false;
}

bool SetAutostart(bool enable) {
    if (IsAutostartEnabled() == enable) return true;
    const std::string file = GetAutostartFilePath();
    if (enable) {
        const std::string folder = AutostartFolder();
        if (!PathExists(folder) && !CreateDirectories(folder, true)) {
            LOG_ERROR << "Failed to create directory for autostart files.";
            return false;
        }
        CopyError copy_error;
        if (!CopyDesktopFile(GetAutostartSourcePath(), file, &copy_error)) {
            if (copy_error.chmod_failed) {
                LOG_ERROR << "Failed to change autostart file's access mode. Errno: " << copy_error.error << ".";
            } else {
                LOG_WARNING << "Failed to copy desktop file to autostart folder. Error message: \""
                            << std::strerror(copy_error.error) << "\".";
            }
            return false;
        }
        return true;
    }
    boost::system::error_code error;
    fs::remove(ToNativePath(file), error);
    if (error && error != boost::system::errc::no_such_file_or_directory) {
        LOG_ERROR << "Failed to remove autostart file. Error message: \"" << error.message() << "\".";
        return false;
    }
    return true;
}

std::string GetUserName() {
    const char* user = std::getenv("USER");
    return user ? user : "";
}

bool IsDarkIconTheme() { return QIcon::themeName().toLower().contains(QStringLiteral("dark")); }

std::string GetOsVersion(std::string* desktop) { return GetOsVersion(desktop, {}, kOsVersionLimit); }

std::string GetOsVersion(std::string* desktop, const std::function<bool()>& stop, std::chrono::milliseconds limit) {
    QByteArray output;
    {
        QProcess process;
        process.start(QStringLiteral("lsb_release"), {QStringLiteral("-d")}, QIODevice::ReadWrite);
        if (!stop) {
            process.waitForFinished(static_cast<int>(limit.count()));
        } else {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (process.state() != QProcess::NotRunning && !stop()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                process.waitForFinished(static_cast<int>(std::min<long long>(left.count(), kOsVersionStopPollMs)));
            }
        }
        output = process.readAllStandardOutput();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(1000);
        }
    }
    const QString text = QString::fromUtf8(output.constData(), static_cast<int>(qstrnlen(output.constData(),
                                                                                        static_cast<uint>(output.size()))));
    // Made for each lookup (one per report): a static would be destroyed under the report thread
    // when the process ends through exit() while a report is prepared.
    const QRegularExpression description(QStringLiteral("Description:\t(.+)\n"),
                                         QRegularExpression::DotMatchesEverythingOption);
    std::string result = "os_version_linux_";
    const QRegularExpressionMatch match = description.match(text);
    if (match.hasMatch()) {
        QString name = match.captured(1);
        name.replace(QLatin1Char(' '), QLatin1Char('_')).replace(QLatin1Char('.'), QLatin1Char('_'));
        UrlEncode(QStringToUtf8(name.toLower()), &result);
    } else {
        result += "unknown";
    }
    if (desktop != nullptr) {
        const char* current = std::getenv("XDG_CURRENT_DESKTOP");
        const char* session = std::getenv("GDMSESSION");
        QString joined = QString::fromUtf8(current ? current : "") + "_" + QString::fromUtf8(session ? session : "");
        *desktop = QStringToUtf8(joined.replace(QLatin1Char(' '), QLatin1Char('_')).toLower());
    }
    return result;
}

}  // namespace SystemLocations
