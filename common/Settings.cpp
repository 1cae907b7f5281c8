#include "common/Settings.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/SettingsKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utils {

namespace {

// Only IsWritable uses it, and it never stays in the file.
const QString kProbeKey = QStringLiteral("CloudVal-F77A761A3BC3483DA6E657B35535BCE0");

std::string ErrnoText(int error) { return std::strerror(error); }

// Takes group and other bits away from a folder of ours; a link or a folder of another user is left alone.
void TightenFolder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) == 0) return;
    if (::chmod(folder.c_str(), st.st_mode & 0700) != 0) {
        LOG_WARNING << "Failed to restrict access to settings folder \"" << folder << "\". Error: \""
                    << ErrnoText(errno) << "\".";
    }
}

// The same for the file; opened without following a link so that a linked file is never changed.
void TightenFile(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
        ::fchmod(fd, st.st_mode & 0700) != 0) {
        LOG_WARNING << "Failed to restrict access to settings file \"" << file << "\". Error: \""
                    << ErrnoText(errno) << "\".";
    }
    ::close(fd);
}

// The file a write of the store reached, wherever a link at the store's name points: 0600 when it
// is a regular file of ours (a rewrite may have kept looser bits of the file it replaced).
void TightenWrittenFile(const std::string& file) {
    char resolved[PATH_MAX];
    if (!::realpath(file.c_str(), resolved)) return;
    const int fd = ::open(resolved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600 &&
        ::fchmod(fd, 0600) != 0) {
        LOG_WARNING << "Failed to restrict access to settings file \"" << resolved << "\". Error: \""
                    << ErrnoText(errno) << "\".";
    }
    ::close(fd);
}

// "folder" or "file" when the settings folder or file exists and belongs to another user
// (following links, so a link to another user's folder or file counts); empty otherwise.
std::string ForeignOwner(const std::string& file) {
    struct stat st {};
    const std::string folder = QStringToUtf8(QFileInfo(Utf8ToQString(file)).absolutePath());
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return "folder";
    if (::stat(file.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return "file";
    return std::string();
}

// Makes the organisation folder (0700) and an empty settings file (0600) when they are missing;
// on failure *failure says why. QSettings keeps the permissions of an existing file when it
// rewrites it.
bool CreatePrivateFile(const std::string& file, std::string* failure) {
    const QFileInfo info(QString::fromStdString(file));
    const std::string folder = info.absolutePath().toStdString();
    const QString parent = QFileInfo(info.absolutePath()).absolutePath();
    if (!QDir().mkpath(parent)) {
        *failure = "Failed to create folder \"" + parent.toStdString() + "\" for the settings file.";
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) {
        ::chmod(folder.c_str(), 0700);  // exact, whatever the umask
    } else if (errno != EEXIST) {
        *failure = "Failed to create settings folder \"" + folder + "\". Error: \"" + ErrnoText(errno) + "\".";
        return false;
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    } else if (errno != EEXIST) {
        *failure = "Failed to create settings file \"" + file + "\". Error: \"" + ErrnoText(errno) + "\".";
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SettingsBase

QString SettingsBase::MakeUserKey(const QString& key) const {
    if (user_email_.empty() || per_user_keys_.count(key) == 0) return key;
    return key + "_" + Utf8ToQString(Base64Encode(user_email_));
}

QVariant SettingsBase::Value(QString key, const QVariant& default_value) {
    boost::mutex::scoped_lock lock(mutex_);
    key = MakeUserKey(key);
    return DoValue(key, default_value);
}

void SettingsBase::SetValue(QString key, const QVariant& value) {
    boost::mutex::scoped_lock lock(mutex_);
    key = MakeUserKey(key);
    DoSetValue(key, value);
}

bool SettingsBase::Contains(QString key) {
    boost::mutex::scoped_lock lock(mutex_);
    key = MakeUserKey(key);
    return DoContains(key);
}

void SettingsBase::Remove(QString key) {
    boost::mutex::scoped_lock lock(mutex_);
    key = MakeUserKey(key);
    DoRemove(key);
}

void SettingsBase::Sync() {
    boost::mutex::scoped_lock lock(mutex_);
    DoSync();
}

bool SettingsBase::IsWritable() {
    boost::mutex::scoped_lock lock(mutex_);
    if (!DoIsWritable()) return false;
    const bool old_value = DoValue(kProbeKey, false).toBool();
    DoSetValue(kProbeKey, !old_value);
    DoSync();
    const bool read_back = DoValue(kProbeKey, false).toBool();
    DoRemove(kProbeKey);
    return old_value != read_back;
}

void SettingsBase::SetUser(const std::string& email) {
    boost::mutex::scoped_lock lock(mutex_);
    user_email_ = email;
}

void SettingsBase::SetPerUserKeys(const std::vector<QString>& keys) {
    per_user_keys_ = std::set<QString>(keys.begin(), keys.end());
    per_user_keys_.insert(SettingsKeys::kDudaruvovivoFolder);
    if (DoContains(SettingsKeys::kEmail)) {
        const std::string email = QStringToUtf8(DoValue(SettingsKeys::kEmail, QVariant()).toString());
        const QString suffix = "_" + Utf8ToQString(Base64Encode(email));
        for (const QString& key : per_user_keys_) {
            const QString user_key = key + suffix;
            if (!DoContains(user_key) && DoContains(key)) {
                const QVariant value = DoValue(key, QVariant());
                DoRemove(key);
                DoSetValue(user_key, value);
            }
        }
    }
    DoSync();
}

void SettingsBase::Clear() {
    boost::mutex::scoped_lock lock(mutex_);
    DoClear();
}

QMap<QString, QVariant> SettingsBase::GetAll() {
    boost::mutex::scoped_lock lock(mutex_);
    return DoGetAll();
}

void SettingsBase::Refresh() { DoRefresh(); }

// ---------------------------------------------------------------------------------------------
// Settings

class Settings::SettingsImp : public QSettings {
public:
    using QSettings::QSettings;
    ~SettingsImp() override = default;
};

Settings::Settings(QSettings::Scope scope, const QString& organization, const QString& application,
                   QObject* parent)
    : settings_(std::make_unique<SettingsImp>(QSettings::NativeFormat, scope, organization, application, parent)) {
    const std::string owned_by = ForeignOwner(QStringToUtf8(settings_->fileName()));
    if (!owned_by.empty()) {
        // Tokens must not go into a file another user controls: this run works on a private copy.
        char pattern[PATH_MAX];
        std::snprintf(pattern, sizeof pattern, "%s/talvex-settings-XXXXXX", QStringToUtf8(QDir::tempPath()).c_str());
        if (::mkdtemp(pattern)) {
            private_copy_folder_ = pattern;
            const QString copy = Utf8ToQString(private_copy_folder_) + "/" + QFileInfo(settings_->fileName()).fileName();
            LOG_WARNING << "Settings " << owned_by << " \"" << QStringToUtf8(settings_->fileName())
                        << "\" belongs to another user; it is read but not written.";
            QFile::copy(settings_->fileName(), copy);
            QFile(copy).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            settings_ = std::make_unique<SettingsImp>(copy, QSettings::IniFormat, parent);
        }
    }
    const std::string file = QStringToUtf8(settings_->fileName());
    TightenFolder(QStringToUtf8(QFileInfo(settings_->fileName()).absolutePath()));
    TightenFile(file);
}

Settings::~Settings() {
    // QSettings writes what is pending when it goes; that write is tightened like any other.
    settings_->sync();
    if (file_prepared_) TightenWrittenFile(QStringToUtf8(settings_->fileName()));
    if (!private_copy_folder_.empty()) {
        settings_.reset();
        QDir(Utf8ToQString(private_copy_folder_)).removeRecursively();
    }
}

QString Settings::FileName() const { return settings_->fileName(); }

void Settings::PrepareForWrite() {
    if (file_prepared_) return;
    // Tried again at every write (the folder may become writable), but the reason is told once.
    std::string failure;
    file_prepared_ = CreatePrivateFile(QStringToUtf8(settings_->fileName()), &failure);
    if (!file_prepared_ && !creation_failure_told_) {
        LOG_WARNING << failure;
        creation_failure_told_ = true;
    }
}

void Settings::DoClear() {
    PrepareForWrite();
    settings_->clear();
}

bool Settings::DoContains(QString key) { return settings_->contains(key); }

QMap<QString, QVariant> Settings::DoGetAll() {
    QMap<QString, QVariant> all;
    // The stored names as they are: no per-user mapping (each name already is what is stored).
    for (const QString& key : settings_->allKeys()) all.insert(key, settings_->value(key));
    return all;
}

void Settings::DoRemove(QString key) {
    PrepareForWrite();
    settings_->remove(key);
}

void Settings::DoSetValue(QString key, const QVariant& value) {
    PrepareForWrite();
    settings_->setValue(key, value);
}

QVariant Settings::DoValue(QString key, const QVariant& default_value) {
    return settings_->value(key, default_value);
}

void Settings::DoSync() {
    settings_->sync();
    if (file_prepared_) TightenWrittenFile(QStringToUtf8(settings_->fileName()));
}

void Settings::DoRefresh() {}

bool Settings::DoIsWritable() {
    // QSettings would create a missing folder with default permissions while it probes.
    PrepareForWrite();
    return settings_->isWritable();
}

// ---------------------------------------------------------------------------------------------
// Free helpers

void CopyKeys(const std::shared_ptr<SettingsBase>& source, const std::shared_ptr<Settings>& destination,
              const std::set<QString>& names) {
    if (!source || !destination) {
        LOG_ERROR << "Config is not initialized.";
        return;
    }
    const QMap<QString, QVariant> entries = source->GetAll();
    for (const QString& name : names) {
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
            const QString& key = it.key();
            if (!key.startsWith(name)) continue;
            if (key.size() == name.size() || key.at(name.size()) == QLatin1Char('_')) {
                destination->SetValue(key, it.value());
            }
        }
    }
}

QString GetDudaruvovivoFolder(const std::shared_ptr<SettingsBase>& settings) {
    if (!settings) {
        LOG_ERROR << "Config is not initialized.";
        return QStringLiteral("Screenshots");
    }
    return settings->Value(SettingsKeys::kDudaruvovivoFolder, QStringLiteral("Screenshots")).toString();
}

void SetDudaruvovivoFolder(const std::shared_ptr<SettingsBase>& settings, const std::string& folder) {
    if (!settings) {
        LOG_ERROR << "Config is not initialized.";
        return;
    }
    settings->SetValue(SettingsKeys::kDudaruvovivoFolder, Utf8ToQString(folder));
}

QString GetDudaruvovivoFolderForSaveAs(const std::shared_ptr<SettingsBase>& settings) {
    if (!settings) {
        LOG_ERROR << "Config is not initialized.";
        return QString();
    }
    return settings->Value(SettingsKeys::kDudaruvovivoFolderForSaveAs, QString()).toString();
}

void SetDudaruvovivoFolderForSaveAs(const std::shared_ptr<SettingsBase>& settings, const QString& folder) {
    if (!settings) {
        LOG_ERROR << "Config is not initialized.";
        return;
    }
    settings->SetValue(SettingsKeys::kDudaruvovivoFolderForSaveAs, folder);
}

}  // namespace utils
