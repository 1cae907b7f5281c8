#include "common/SystemLocations.h"

#include "common/CloudUtils.h"
#include "common/FileSystemUtils.h"
#include "common/Logger.h"
#include "common/ProductInfo.h"

#include <QCoreApplication>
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
// A desktop file is a few hundred bytes; anything past this is not one.
const off_t kDesktopFileLimit = 1 << 20;

const char kCannotCreateFolder[] = "Couldn't create the folder %1: %2";
const char kCannotWrite[] = "Couldn't write %1: %2";
const char kCannotRead[] = "Couldn't read %1: %2";
const char kCannotRemove[] = "Couldn't remove %1: %2";
const char kNoProgramPath[] = "The program's own file is not known, so nothing can be started at login";

std::string AutostartFolder() {
    // Relative values are to be ignored, as the convention says.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        std::string folder = config;
        return AppendPathComponent(folder, "autostart");
    }
    std::string folder = GetHomePath();
    return AppendPathComponent(folder, ".config/autostart");
}

void Tell(AutostartProblem* problem, const char* text, const std::string& path, const std::string& message) {
    if (!problem) return;
    problem->text = text;
    problem->path = path;
    problem->system_message = message;
}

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

// Writes a new file that must not exist yet: O_EXCL with O_NOFOLLOW never writes through a link
// standing at the target. A failed write leaves nothing behind, except a file whose mode could not
// be set (`*chmod_failed`).
bool WriteNewFile(const std::string& to, const std::string& content, int* error, bool* chmod_failed) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kAutostartFileMode);
    if (out < 0) {
        *error = errno;
        return false;
    }
    if (!WriteAll(out, content.data(), content.size())) {
        *error = errno;
        ::close(out);
        ::unlink(to.c_str());
        return false;
    }
    // The mode is set exactly, whatever the umask; a failure leaves the file in place.
    if (::fchmod(out, kAutostartFileMode) != 0) {
        *error = errno;
        *chmod_failed = true;
        ::close(out);
        return false;
    }
    if (::close(out) != 0) {
        *error = errno;
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

bool ReadSmallFile(const std::string& from, std::string* content, int* error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = errno;
        return false;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = errno;
            ::close(in);
            return false;
        }
        if (got == 0) break;
        content->append(buffer, static_cast<size_t>(got));
        if (static_cast<off_t>(content->size()) > kDesktopFileLimit) {
            *error = EFBIG;
            ::close(in);
            return false;
        }
    }
    ::close(in);
    return true;
}

// The program's own file: the toolkit's answer when it runs, the kernel's otherwise.
std::string ProgramFile() {
    if (QCoreApplication::instance()) return QStringToUtf8(QCoreApplication::applicationFilePath());
    char path[PATH_MAX + 1];
    const ssize_t length = ::readlink("/proc/self/exe", path, PATH_MAX);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// Puts the entry at `file`: a copy of the installed desktop file (a link copied as a link, a folder
// as a folder, like a plain file-system copy), or without one the entry made for this program file.
bool WriteEntry(const std::string& file, AutostartProblem* problem) {
    const std::string source = GetAutostartSourcePath();
    struct stat st {};
    int error = 0;
    bool chmod_failed = false;
    std::string content;
    if (::lstat(source.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            error = errno;
            LOG_WARNING << "Failed to copy desktop file to autostart folder. Error message: \"" << std::strerror(error)
                        << "\".";
            Tell(problem, kCannotRead, source, std::strerror(error));
            return false;
        }
        // Not installed (run from the build folder): what the entry needs is known here.
        const std::string program = ProgramFile();
        content = program.empty() ? std::string() : MakeAutostartEntry(program);
        if (content.empty()) {
            LOG_WARNING << "No autostart entry can be made: the program's file \"" << program
                        << "\" is unknown or cannot be written into an entry.";
            Tell(problem, kNoProgramPath, program, std::string());
            return false;
        }
        LOG_INFO << "No desktop file at \"" << source << "\": the autostart entry starts \"" << program << "\".";
    } else if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t length = ::readlink(source.c_str(), &target[0], target.size());
        // A link has no mode of its own; changing one would change the file it names.
        if (length < 0 || (target.resize(static_cast<size_t>(length)), ::symlink(target.c_str(), file.c_str()) != 0)) {
            error = errno;
            LOG_WARNING << "Failed to copy desktop file to autostart folder. Error message: \"" << std::strerror(error)
                        << "\".";
            Tell(problem, kCannotWrite, file, std::strerror(error));
            return false;
        }
        return true;
    } else if (S_ISDIR(st.st_mode)) {
        if (::mkdir(file.c_str(), st.st_mode & 07777) != 0) {
            error = errno;
            LOG_WARNING << "Failed to copy desktop file to autostart folder. Error message: \"" << std::strerror(error)
                        << "\".";
            Tell(problem, kCannotWrite, file, std::strerror(error));
            return false;
        }
        if (::chmod(file.c_str(), kAutostartFileMode) != 0) {
            error = errno;
            LOG_WARNING << "Failed to change autostart file's access mode. Errno: " << error << ".";
            Tell(problem, kCannotWrite, file, std::strerror(error));
            return false;
        }
        return true;
    } else if (!ReadSmallFile(source, &content, &error)) {
        LOG_WARNING << "Failed to copy desktop file to autostart folder. Error message: \"" << std::strerror(error)
                    << "\".";
        Tell(problem, kCannotRead, source, std::strerror(error));
        return false;
    }
    if (!WriteNewFile(file, content, &error, &chmod_failed)) {
        if (chmod_failed)
            LOG_WARNING << "Failed to change autostart file's access mode. Errno: " << error << ".";
        else
            LOG_WARNING << "Failed to copy desktop file to autostart folder. Error message: \"" << std::strerror(error)
                        << "\".";
        Tell(problem, kCannotWrite, file, std::strerror(error));
        return false;
    }
    return true;
}

// One argument of an Exec key: always quoted, with the quoting's own escapes, then the escapes of
// a string value (a backslash doubled) and of field codes ("%" doubled).
std::string ExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value += '\\';
        if (c == '%') value += '%';
        value += c;
    }
    return value;
}

}  // namespace

std::string GetAutostartSourcePath() {
    const char* overridden = std::getenv("TALVEX_AUTOSTART_SOURCE");
    if (overridden != nullptr && overridden[0] != '\0') return overridden;
    return TALVEX_AUTOSTART_SOURCE;
}

std::string GetAutostartFilePath() { return JoinPath(AutostartFolder(), kDesktopFileName); }

std::string MakeAutostartEntry(const std::string& program) {
    // A line break or other control character cannot stand in an Exec key; a relative path would
    // start nothing at login.
    if (program.empty() || program[0] != '/') return std::string();
    for (const unsigned char c : program)
        if (c < 0x20 || c == 0x7f) return std::string();
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name=") +
           ProductInfo::GetDisplayName() +
           "\n"
           "Comment=Capture, annotate and share screenshots through your Talvex storage\n"
           "Exec=" +
           ExecArgument(program) +
           "\n"
           "Terminal=false\n"
           "StartupNotify=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool IsAutostartEnabled() {
    boost::system::error_code error;
    const fs::file_status status = fs::status(ToNativePath(GetAutostartFilePath()), error);
    if (fs::exists(status)) return true;
    if (error && error != boost::system::errc::no_such_file_or_directory) {
        LOG_WARNING << "Failed to check if autostart file exists. Error message: \"" << error.message() << "\".";
    }
    return false;
}

bool SetAutostart(bool enable, AutostartProblem* problem) {
    if (IsAutostartEnabled() == enable) return true;
    const std::string file = GetAutostartFilePath();
    if (enable) {
        const std::string folder = AutostartFolder();
        boost::system::error_code error;
        // Not the shared folder maker: its failure is an error line that sends a report, where this
        // is the user's own folder and the user is told why.
        fs::create_directories(ToNativePath(folder), error);
        if (error && !fs::is_directory(ToNativePath(folder))) {
            LOG_WARNING << "Failed to create directory for autostart files. Error message: \"" << error.message()
                        << "\".";
            Tell(problem, kCannotCreateFolder, folder, error.message());
            return false;
        }
        return WriteEntry(file, problem);
    }
    boost::system::error_code error;
    fs::remove(ToNativePath(file), error);
    if (error && error != boost::system::errc::no_such_file_or_directory) {
        LOG_WARNING << "Failed to remove autostart file. Error message: \"" << error.message() << "\".";
        Tell(problem, kCannotRemove, file, error.message());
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
