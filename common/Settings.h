#pragma once

// The program's persistent key/value store: a locked wrapper around a QSettings in native format,
// with per-user keys. A key of the per-user set is stored as key + "_" + Base64 of the signed-in
// account's e-mail, so that two accounts on one desktop keep separate values.
//
// The settings file holds tokens, so it is kept private: the organisation folder is made 0700 and
// the file 0600 before anything is first written, and looser bits found on an existing folder or
// file of ours are taken away when the store is opened.

#include <QMap>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <boost/thread/mutex.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace utils {

class SettingsBase {
public:
    SettingsBase() = default;
    virtual ~SettingsBase() = default;
    SettingsBase(const SettingsBase&) = delete;
    SettingsBase& operator=(const SettingsBase&) = delete;

    // Locked operations; each maps a per-user key to its stored form first. Keys are taken by
    // value so that the mapping never changes the caller's text.
    QVariant Value(QString key, const QVariant& default_value = QVariant());
    void SetValue(QString key, const QVariant& value);
    bool Contains(QString key);
    void Remove(QString key);
    // Writes pending changes to the file.
    void Sync();
    // True when a flipped probe value written into the store can be read back. The probe key is
    // removed again (it leaves the file with the next Sync).
    bool IsWritable();
    // The account whose per-user keys are read and written from now on; empty makes them plain.
    void SetUser(const std::string& email);
    // Makes `keys` plus "dudaruvovivoFolder" the per-user set. Values of the stored "email"
    // account that still sit under a plain key move to their per-user form. Call it once, before
    // the store is shared with other threads.
    void SetPerUserKeys(const std::vector<QString>& keys);

    // Forwarders; Clear and GetAll hold the store's lock, Refresh does not.
    void Clear();
    QMap<QString, QVariant> GetAll();
    void Refresh();

protected:
    virtual void DoClear() = 0;
    virtual bool DoContains(QString key) = 0;
    virtual QMap<QString, QVariant> DoGetAll() = 0;
    virtual void DoRemove(QString key) = 0;
    virtual void DoSetValue(QString key, const QVariant& value) = 0;
    virtual QVariant DoValue(QString key, const QVariant& default_value) = 0;
    virtual void DoSync() = 0;
    // A hook for stores that cache what they read; a store without such a cache does nothing.
    virtual void DoRefresh() = 0;
    virtual bool DoIsWritable() = 0;

private:
    QString MakeUserKey(const QString& key) const;  // under mutex_

    boost::mutex mutex_;
    std::string user_email_;
    std::set<QString> per_user_keys_;
};

class Settings : public SettingsBase {
public:
    Settings(QSettings::Scope scope, const QString& organization, const QString& application,
             QObject* parent = nullptr);
    ~Settings() override;

    // The path of the settings file.
    QString FileName() const;

protected:
    void DoClear() override;
    bool DoContains(QString key) override;
    QMap<QString, QVariant> DoGetAll() override;
    void DoRemove(QString key) override;
    void DoSetValue(QString key, const QVariant& value) override;
    QVariant DoValue(QString key, const QVariant& default_value) override;
    void DoSync() override;
    void DoRefresh() override;
    bool DoIsWritable() override;

private:
    class SettingsImp;
    // Creates the private folder and file before the first write (QSettings would create them
    // with the umask's usual 0755/0644).
    void PrepareForWrite();

    std::unique_ptr<SettingsImp> settings_;
    bool file_prepared_ = false;
    bool creation_failure_told_ = false;
    // Set when the store's file or folder belongs to another user: the settings are read from a
    // private copy in this folder, which goes with the object, and that user's file is never written.
    std::string private_copy_folder_;
};

// Copies into `destination` every key of `source` that equals one of `names` or continues it with
// "_" (the per-user forms). Each write goes through the destination's SetValue; the source is only
// read and the destination is not synced.
void CopyKeys(const std::shared_ptr<SettingsBase>& source, const std::shared_ptr<Settings>& destination,
              const std::set<QString>& names);

// The cloud folder for uploaded screenshots (a per-user key), "Screenshots" when unset.
QString GetDudaruvovivoFolder(const std::shared_ptr<SettingsBase>& settings);
void SetDudaruvovivoFolder(const std::shared_ptr<SettingsBase>& settings, const std::string& folder);
// The folder last used by "Save as...", empty when unset.
QString GetDudaruvovivoFolderForSaveAs(const std::shared_ptr<SettingsBase>& settings);
void SetDudaruvovivoFolderForSaveAs(const std::shared_ptr<SettingsBase>& settings, const QString& folder);

}  // namespace utils
