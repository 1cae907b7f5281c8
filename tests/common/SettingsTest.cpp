/*
 * Tests utils::Settings against real files in a throwaway home folder. They check where the store
 * lives, the permission bits it forces on its folder and file, how it treats files owned by
 * another user, and how per-user keys get a suffix derived from the current account's email. Most
 * tests open stores through the SettingsStore fixture, which points QSettings' user-scope path at
 * the temporary config folder before each test. Checks that must not rely on the store's own view
 * read the file directly as INI text. Tests that need a user other than root either skip or run
 * their check in a forked child that drops its privileges.
 */
#include "common/ProductInfo.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "tests/support/TestSupport.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::TempHome;

// A key name the tests expect never to find in the store after IsWritable has been asked.
const QString kProbe = QStringLiteral("CloudVal-F77A761A3BC3483DA6E657B35535BCE0");

// Returns the permission and special bits of path, following links. It gives 0 when stat fails, so
// a missing file never matches an expected mode such as 0600.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Reads the file as plain INI text, bypassing the store and its per-user mapping.
QStringList KeysInFile(const QString& file) {
    // allKeys flattens groups into "group/key" names, so a stored key that contains a slash shows
    // up here as one name.
    QSettings raw(file, QSettings::IniFormat);
    return raw.allKeys();
}

// Each test gets its own config folder; QSettings remembers the first folder it sees in a process,
// so the path is also set explicitly.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(home_.ConfigDir()));
    }
    // Each call opens a fresh store on the same file. The default application name gives the file
    // that FilePath() expects.
    std::shared_ptr<utils::Settings> Open(const QString& application = QStringLiteral("Talvex_Dudaruvovivo")) {
        return std::make_shared<utils::Settings>(QSettings::UserScope, QStringLiteral("Talvex"), application, nullptr);
    }
    std::string FolderPath() const { return home_.ConfigDir() + "/Talvex"; }
    std::string FilePath() const { return FolderPath() + "/Talvex_Dudaruvovivo.conf"; }

    // Owns the temporary home for the fixture's lifetime; ConfigDir and Root come from it.
    TempHome home_;
};

// Runs `check` as an unprivileged user when the test runs as root (root may write any file).
bool RunUnprivileged(const std::function<bool()>& check) {
    // A process that is not root is already subject to permission checks, so the check runs
    // in-process.
    if (::geteuid() != 0) return check();
    // As root, the check runs in a forked child, so dropping privileges cannot affect the test
    // process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Supplementary groups go first and the uid last, because after setuid the process can no
        // longer change its groups or gid. Any failure makes the child exit with 1 without running
        // the check.
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(dropped && check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This succeeds only if the child exited normally with status 0; a signal or crash counts as
    // failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// This test uses no fixture and no setPath, so the location checked is the one the store picks
// from the TempHome environment.
TEST(SettingsLocation, FollowsXdgConfigHomeAndIsPrivateFromTheFirstWrite) {
    TempHome home;
    ::umask(022);
    auto store = std::make_shared<utils::Settings>(QSettings::UserScope, QStringLiteral("Talvex"),
                                                   QString::fromUtf8(ProductInfo::GetConfigName()), nullptr);
    const std::string folder = home.ConfigDir() + "/Talvex";
    const std::string file = folder + "/Talvex_Dudaruvovivo.conf";
    EXPECT_EQ(store->FileName().toStdString(), file);
    store->SetValue(SettingsKeys::kValidFinish, false);
    store->Sync();
    // Checked right after the first Sync, the point at which the folder and the file are first
    // created.
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(file), 0600u);
    // A rewrite keeps the bits.
    store->SetValue(SettingsKeys::kValidFinish, true);
    store->Sync();
    EXPECT_EQ(ModeOf(file), 0600u);
    // The rewritten value really reaches the file as INI text.
    EXPECT_TRUE(testsupport::ReadFile(file).find("validfinish=true") != std::string::npos);
}

// The folder and the file are made readable by others before any store exists, so opening alone
// must tighten them while the content still reads back.
TEST_F(SettingsStore, LooserBitsOfAnExistingStoreAreTightenedWhenOpened) {
    ::mkdir(FolderPath().c_str(), 0755);
    ::chmod(FolderPath().c_str(), 0755);
    testsupport::WriteFile(FilePath(), "[General]\nemail=a@b.c\n");
    ::chmod(FilePath().c_str(), 0664);
    auto store = Open();
    EXPECT_EQ(ModeOf(FolderPath()), 0700u);
    EXPECT_EQ(ModeOf(FilePath()), 0600u);
    EXPECT_EQ(store->Value(SettingsKeys::kEmail).toString(), "a@b.c");
}

TEST_F(SettingsStore, AStoreLinkedToALooserFileOfOursLeavesItPrivateAfterEachWrite) {
    ASSERT_EQ(::mkdir(FolderPath().c_str(), 0700), 0);
    const std::string target = home_.Root() + "/elsewhere.conf";
    testsupport::WriteFile(target, "[General]\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    // The store's path becomes a symlink to a 0644 file elsewhere in the home, owned by the same
    // user.
    ASSERT_EQ(::symlink(target.c_str(), FilePath().c_str()), 0);
    auto store = Open();
    store->SetValue(SettingsKeys::kEmail, "a@b.c");
    store->Sync();
    EXPECT_EQ(store->Value(SettingsKeys::kEmail).toString(), "a@b.c");
    // Wherever the write went, no other user can read it.
    struct stat st {};
    // stat follows the link, so this checks whatever file the store's path resolves to after the
    // write.
    ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The target is checked only while it is still a regular file, since a write may have replaced
    // the link instead of going through it.
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(SettingsStore, AStoreOfAnotherUserIsReadButNeverWritten) {
    // Both cases need chown to another uid, which only root can do.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of another user";
    struct Case {
        const char* what;
        bool foreign_folder;
    };
    // The first case is a foreign file in our own folder. The second is our config folder replaced
    // by a link to a world-writable folder owned by the other user.
    for (const Case& c : {Case{"another user's file", false}, Case{"a link to another user's folder", true}}) {
        SCOPED_TRACE(c.what);
        // Removes the previous iteration's folder, link and foreign folder, so each case starts
        // empty.
        testsupport::RunCommand({"rm", "-rf", FolderPath(), home_.Root() + "/foreign"});
        std::string file = FilePath();
        if (c.foreign_folder) {
            const std::string foreign = home_.Root() + "/foreign";
            ASSERT_EQ(::mkdir(foreign.c_str(), 0777), 0);
            ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::symlink(foreign.c_str(), FolderPath().c_str()), 0);
            file = foreign + "/Talvex_Dudaruvovivo.conf";
        } else {
            ASSERT_EQ(::mkdir(FolderPath().c_str(), 0700), 0);
        }
        testsupport::WriteFile(file, "[General]\nemail=a@b.c\n");
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        // The file is made 0666 so its mode alone would allow writing; the store must refuse
        // because of the owner, not the mode.
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        testsupport::LogCapture log;
        {
            // Writes stay in memory: the new value reads back within this store while the file is
            // left alone.
            auto store = Open();
            EXPECT_EQ(store->Value(SettingsKeys::kEmail).toString(), "a@b.c");
            store->SetValue(SettingsKeys::kEmail, "secret@b.c");
            store->Sync();
            EXPECT_EQ(store->Value(SettingsKeys::kEmail).toString(), "secret@b.c");
        }
        // After the store is destroyed, the file still holds its original bytes exactly.
        EXPECT_EQ(testsupport::ReadFile(file), "[General]\nemail=a@b.c\n");
        EXPECT_TRUE(log.Contains("belongs to another user; it is read but not written.")) << log.Text();
    }
}

TEST_F(SettingsStore, PerUserKeyCarriesTheBase64OfTheEmail) {
    auto store = Open();
    // Even with an empty list, the folder key becomes per-user once a user is set, so this list
    // adds keys rather than replacing the built-in ones.
    store->SetPerUserKeys({});
    // Without a user the per-user key is plain.
    store->SetValue(SettingsKeys::kDudaruvovivoFolder, "plain");
    store->SetUser("a@b.c");
    // The plain value set before SetUser is not seen under the user, so the default comes back.
    EXPECT_EQ(utils::GetDudaruvovivoFolder(store), "Screenshots");
    utils::SetDudaruvovivoFolder(store, "Снимки");
    utils::SetDudaruvovivoFolderForSaveAs(store, "/home/a/Pictures");
    // Contains is answered under the current user's suffixed name.
    EXPECT_TRUE(store->Contains(SettingsKeys::kDudaruvovivoFolder));
    store->Sync();

    const QStringList keys = KeysInFile(store->FileName());
    EXPECT_TRUE(keys.contains("dudaruvovivoFolder_YUBiLmM=")) << keys.join(",").toStdString();
    EXPECT_TRUE(keys.contains("dudaruvovivoFolder"));
    EXPECT_TRUE(keys.contains("dudaruvovivoFolderForSaveAs"));
    // There are exactly three keys. The save-as path keeps its plain name, so it is not per-user,
    // while the folder exists in both its plain and its suffixed form.
    EXPECT_EQ(keys.size(), 3);

    // Clearing the user switches reads back to the plain key.
    store->SetUser("");
    EXPECT_EQ(utils::GetDudaruvovivoFolder(store), "plain");
    store->SetUser("a@b.c");
    EXPECT_EQ(utils::GetDudaruvovivoFolder(store), QString::fromUtf8("Снимки"));
    EXPECT_EQ(utils::GetDudaruvovivoFolderForSaveAs(store), "/home/a/Pictures");
    // Remove deletes only the current user's form; the plain form survives, as the last check
    // shows.
    store->Remove(SettingsKeys::kDudaruvovivoFolder);
    EXPECT_FALSE(store->Contains(SettingsKeys::kDudaruvovivoFolder));
    store->SetUser("");
    EXPECT_TRUE(store->Contains(SettingsKeys::kDudaruvovivoFolder));
}

TEST_F(SettingsStore, SuffixWithASlashReadsBackAfterReopening) {
    // "a??@b" encodes to "YT8/QGI=": the "/" is QSettings' group separator.
    {
        auto store = Open();
        store->SetPerUserKeys({});
        store->SetUser("a??@b");
        utils::SetDudaruvovivoFolder(store, "shots");
        store->Sync();
        EXPECT_TRUE(KeysInFile(store->FileName()).contains("dudaruvovivoFolder_YT8/QGI="));
    }
    // A new store parses the file from scratch, so the slash-containing name must come back
    // through the group it was split into.
    auto store = Open();
    store->SetPerUserKeys({});
    store->SetUser("a??@b");
    EXPECT_EQ(utils::GetDudaruvovivoFolder(store), "shots");
}

// The fixture store has no file yet. Value returns its second argument for an absent key.
TEST_F(SettingsStore, EmptyStoreGivesTheDefaults) {
    auto store = Open();
    EXPECT_EQ(utils::GetDudaruvovivoFolder(store), "Screenshots");
    EXPECT_EQ(utils::GetDudaruvovivoFolderForSaveAs(store), "");
    EXPECT_EQ(store->Value("missing", 7).toInt(), 7);
}

// Each case writes a raw file. Registering extraKey as per-user must then rename plain keys to the
// suffixed form of the stored email.
TEST_F(SettingsStore, RegisteringPerUserKeysMovesPlainValuesOfTheStoredAccount) {
    struct Case {
        const char* name;
        bool email;
        bool plain;
        bool per_user;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"only plain moves", true, true, false, {"dudaruvovivoFolder_YUBiLmM=", "email", "extraKey_YUBiLmM="}},
        {"both forms stay", true, true, true,
         {"dudaruvovivoFolder", "dudaruvovivoFolder_YUBiLmM=", "email", "extraKey_YUBiLmM="}},
        {"no stored email, nothing moves", false, true, false, {"dudaruvovivoFolder", "extraKey"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(FilePath().c_str());
        {
            // The raw QSettings writes its file when it leaves this scope, before the store opens
            // the file.
            QSettings raw(QString::fromStdString(FilePath()), QSettings::IniFormat);
            raw.clear();
            if (c.email) raw.setValue("email", "a@b.c");
            if (c.plain) raw.setValue("dudaruvovivoFolder", "old");
            if (c.plain) raw.setValue("extraKey", "x");
            if (c.per_user) raw.setValue("dudaruvovivoFolder_YUBiLmM=", "new");
        }
        auto store = Open();
        store->SetPerUserKeys({QStringLiteral("extraKey")});
        // The move is already on disk right after SetPerUserKeys, with no Sync in between, as this
        // raw read shows.
        QStringList keys = KeysInFile(store->FileName());
        keys.sort();
        EXPECT_EQ(keys, c.expected) << keys.join(",").toStdString();
        if (c.email) {
            store->SetUser("a@b.c");
            // An existing per-user value wins over the plain one that was left beside it.
            EXPECT_EQ(utils::GetDudaruvovivoFolder(store), c.per_user ? "new" : "old");
        }
    }
}

// IsWritable must leave its probe neither in memory nor in the file, and must not loosen the
// file's 0600 mode.
TEST_F(SettingsStore, IsWritableLeavesNoProbeBehind) {
    auto store = Open();
    store->SetValue("k", 1);
    EXPECT_TRUE(store->IsWritable());
    EXPECT_FALSE(store->Contains(kProbe));
    store->Sync();
    EXPECT_EQ(KeysInFile(store->FileName()), QStringList{"k"});
    EXPECT_EQ(ModeOf(FilePath()), 0600u);
}

TEST_F(SettingsStore, AStoreThatCannotBeCreatedSaysSoOnceNotAtEveryWrite) {
    // The config folder would have to live below a plain file.
    const std::string blocker = home_.Root() + "/blocker";
    testsupport::WriteFile(blocker, "x");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(blocker + "/config"));
    testsupport::LogCapture log;
    {
        auto store = Open();
        store->SetValue("a", 1);
        store->SetValue("b", 2);
        store->Remove("a");
        store->Clear();
    }
    int warnings = 0;
    // Four failing operations and the destruction of the store must log the settings-file warning
    // exactly once.
    for (const std::string& line : log.Lines()) warnings += line.find("for the settings file") != std::string::npos;
    EXPECT_EQ(warnings, 1) << log.Text();
}

TEST_F(SettingsStore, IsWritableIsFalseForAReadOnlyFile) {
    // A folder the unprivileged user can read but not write.
    char pattern[] = "/tmp/talvex-ro-XXXXXX";
    // A folder under /tmp with 0755 modes and a 0444 file lets the unprivileged child reach and
    // read the file but not write it.
    const std::string root = ::mkdtemp(pattern);
    const std::string folder = root + "/Talvex";
    const std::string file = folder + "/Talvex_Dudaruvovivo.conf";
    ::mkdir(folder.c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    const std::string content = "[General]\nk=1\n";
    testsupport::WriteFile(file, content);
    ::chmod(file.c_str(), 0444);

    const bool answered_false = RunUnprivileged([&] {
        // The child opens the store directly, so it must point the user-scope path at the
        // read-only root itself.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(root));
        utils::Settings store(QSettings::UserScope, "Talvex", "Talvex_Dudaruvovivo", nullptr);
        const bool writable = store.IsWritable();
        store.Sync();
        // This passes only if IsWritable said no and left no probe behind in the store.
        return !writable && !store.Contains(kProbe);
    });
    EXPECT_TRUE(answered_false);
    // Checked in the parent as well: the file's bytes are unchanged.
    EXPECT_EQ(testsupport::ReadFile(file), content);
    // The folder lives outside TempHome, so it is not removed along with it.
    testsupport::RunCommand({"rm", "-rf", root});
}

// GetAll reports stored names as they are, so the plain value and the suffixed value each appear
// under their own name, with no merging for the current user.
TEST_F(SettingsStore, GetAllGivesEachStoredNameItsOwnValueAlsoWithAUserSet) {
    auto store = Open();
    store->SetPerUserKeys({});
    store->SetValue(SettingsKeys::kDudaruvovivoFolder, "plain");
    store->SetUser("a@b.c");
    store->SetValue(SettingsKeys::kDudaruvovivoFolder, "mine");
    const QMap<QString, QVariant> all = store->GetAll();
    EXPECT_EQ(all.value("dudaruvovivoFolder").toString(), "plain");
    EXPECT_EQ(all.value("dudaruvovivoFolder_YUBiLmM=").toString(), "mine");
    EXPECT_EQ(all.size(), 2);
}

// CopyKeys takes each named key plus any name made of that key, an underscore and a suffix. Longer
// names that share a prefix, other keys and names that differ only in case stay behind.
TEST_F(SettingsStore, CopyKeysTakesExactNamesAndUnderscoreFormsOnly) {
    auto common = Open(QStringLiteral("Talvex_Common"));
    const std::vector<std::pair<QString, QString>> source = {
        {"dudaruvovivoFolder", "a"},          {"dudaruvovivoFolder_YUBiLmM=", "b"},
        {"dudaruvovivoFolder_YT8/QGI=", "c"}, {"dudaruvovivoFolderForSaveAs", "d"},
        {"dudaruvovivoFolderX", "e"},         {"dudaruvovivoHotkeys1", "f"},
        {"dudaruvovivoHotkeys12", "g"},       {"dudaruvovivoPenColor", "h"},
        {"DudaruvovivoFolder", "i"},          {"email", "j"},
    };
    for (const auto& kv : source) common->SetValue(kv.first, kv.second);
    common->Sync();
    const std::string common_file = testsupport::ReadFile(common->FileName().toStdString());

    auto own = Open();
    // HotkeyKey(1) must take Hotkeys1 but not Hotkeys12.
    utils::CopyKeys(common, own, {SettingsKeys::kDudaruvovivoFolder, SettingsKeys::HotkeyKey(1)});
    own->Sync();

    QStringList keys = KeysInFile(own->FileName());
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"dudaruvovivoFolder", "dudaruvovivoFolder_YT8/QGI=", "dudaruvovivoFolder_YUBiLmM=",
                                 "dudaruvovivoHotkeys1"}));
    EXPECT_EQ(own->Value("dudaruvovivoFolder_YT8/QGI=").toString(), "c");
    EXPECT_EQ(own->Value("dudaruvovivoHotkeys1").toString(), "f");
    // The source file stays byte-for-byte the same, so copying never writes to the source.
    common->Sync();
    EXPECT_EQ(testsupport::ReadFile(common->FileName().toStdString()), common_file);
}
