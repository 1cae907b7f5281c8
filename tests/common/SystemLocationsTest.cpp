/*
 * Tests how SystemLocations picks, writes and removes the autostart desktop entry, how it turns
 * the output of an lsb_release command into an OS version word, and how it tells a dark icon
 * theme. The Autostart fixture gives each test a temporary home from TempHome, writes a small
 * desktop entry there and points TALVEX_AUTOSTART_SOURCE at it, so SetAutostart copies that file
 * into the autostart folder; TearDown drops the variable again. The OsVersion fixture puts a
 * private bin folder alone on PATH, so the script written by FakeLsbRelease is the only
 * lsb_release that can be found, and restores PATH afterwards. Log lines and AutostartProblem
 * fields tell a warning from an error.
 */
#include "common/SystemLocations.h"
#include "tests/support/TestSupport.h"

#include <QIcon>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::LogCapture;
using testsupport::TempHome;

// Keeps only the permission bits (07777 drops the file type bits), and uses lstat so a symbolic
// link reports its own mode; a path that cannot be examined gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// lstat rather than stat, so a dangling symbolic link still counts as present.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        // The source is made 0600 so the later 0644 checks show that the copy's mode is set on
        // purpose, not taken over from the source.
        source_ = home_.Root() + "/talvex-dudaruvovivo.desktop";
        testsupport::WriteFile(source_, kDesktopEntry);
        ::chmod(source_.c_str(), 0600);
        // Overwrite flag 1, so a value already in the environment is replaced for this test.
        setenv("TALVEX_AUTOSTART_SOURCE", source_.c_str(), 1);
        // The path the code under test is expected to choose for this temporary home; OnOnOffOff
        // checks that GetAutostartFilePath agrees.
        target_ = home_.ConfigDir() + "/autostart/talvex-dudaruvovivo.desktop";
    }
    void TearDown() override { unsetenv("TALVEX_AUTOSTART_SOURCE"); }

    static constexpr const char* kDesktopEntry = "[Desktop Entry]\nType=Application\nName=Dudaruvovivo Talvex\n";
    TempHome home_;
    std::string source_;
    std::string target_;
};

}  // namespace

// Enabling a second time leaves a user-edited entry as it is, and disabling succeeds even when
// there is nothing left to remove. Under umask 002 a new file would get group write, so the 0644
// check shows the mode is set explicitly.
TEST_F(Autostart, OnOnOffOff) {
    ::umask(002);
    LogCapture log;
    EXPECT_EQ(SystemLocations::GetAutostartFilePath(), target_);
    EXPECT_FALSE(SystemLocations::IsAutostartEnabled());

    EXPECT_TRUE(SystemLocations::SetAutostart(true));
    EXPECT_TRUE(SystemLocations::IsAutostartEnabled());
    EXPECT_EQ(testsupport::ReadFile(target_), kDesktopEntry);
    EXPECT_EQ(ModeOf(target_), 0644u);

    testsupport::WriteFile(target_, "edited by the user");
    EXPECT_TRUE(SystemLocations::SetAutostart(true));
    EXPECT_EQ(testsupport::ReadFile(target_), "edited by the user");

    EXPECT_TRUE(SystemLocations::SetAutostart(false));
    EXPECT_FALSE(Exists(target_));
    EXPECT_FALSE(SystemLocations::IsAutostartEnabled());
    EXPECT_TRUE(SystemLocations::SetAutostart(false));
    // None of the four SetAutostart calls, successes and no-ops alike, writes any log line.
    EXPECT_TRUE(log.Lines().empty()) << log.Text();
}

// The desktop's convention: $XDG_CONFIG_HOME/autostart, and ~/.config/autostart only when that is
// unset, empty or not an absolute path.
TEST_F(Autostart, TheFolderFollowsXdgConfigHome) {
    // The fallback path every case below expects when XDG_CONFIG_HOME is unusable.
    const std::string home_folder = home_.Home() + "/.config/autostart/talvex-dudaruvovivo.desktop";
    // Pairs of XDG_CONFIG_HOME value and expected file path; a trailing slash must not give a
    // doubled slash, and nullptr stands for the variable being unset.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"/somewhere/config", "/somewhere/config/autostart/talvex-dudaruvovivo.desktop"},
        {"/somewhere/config/", "/somewhere/config/autostart/talvex-dudaruvovivo.desktop"},
        {"", home_folder},
        {"relative/config", home_folder},
        {nullptr, home_folder},
    };
    for (const auto& c : cases) {
        if (c.first)
            setenv("XDG_CONFIG_HOME", c.first, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // The streamed text names the case in a failure message, with "(unset)" for the nullptr
        // case.
        EXPECT_EQ(SystemLocations::GetAutostartFilePath(), c.second) << (c.first ? c.first : "(unset)");
    }
    // And the entry lands there, nothing in the home folder's.
    setenv("XDG_CONFIG_HOME", home_.ConfigDir().c_str(), 1);
    EXPECT_TRUE(SystemLocations::SetAutostart(true));
    EXPECT_TRUE(Exists(target_));
    // The home folder's .config must not even be created, so the folder is made only where
    // XDG_CONFIG_HOME points.
    EXPECT_FALSE(Exists(home_.Home() + "/.config"));
}

// Run from the build folder there is no installed desktop file: the entry is written from what the
// program knows, starting this very program file, quietly and with the same mode.
TEST_F(Autostart, WithoutAnInstalledDesktopFileTheEntryStartsThisProgram) {
    ::unlink(source_.c_str());
    ::umask(077);
    // The source file was just removed and umask 077 would give a new file mode 0600, so the 0644
    // check below again shows the mode is set explicitly.
    LogCapture log;
    EXPECT_TRUE(SystemLocations::SetAutostart(true));
    EXPECT_TRUE(SystemLocations::IsAutostartEnabled());
    char self[4096] = {};
    // readlink does not end its result with a zero byte; the zeroed buffer and the size minus one
    // leave one in place.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string entry = testsupport::ReadFile(target_);
    // The written file is exactly the text MakeAutostartEntry builds for this program's own path.
    EXPECT_EQ(entry, SystemLocations::MakeAutostartEntry(self));
    EXPECT_NE(entry.find("\nExec=\"" + std::string(self) + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nName=Dudaruvovivo Talvex\n"), std::string::npos) << entry;
    EXPECT_EQ(ModeOf(target_), 0644u);
    EXPECT_FALSE(log.Contains("[ERROR]")) << log.Text();
    // The umask is put back to 022 at the end of the test.
    EXPECT_FALSE(log.Contains("[WARNING]")) << log.Text();
    ::umask(022);
}

// The Exec key of a made entry: one quoted argument, with the quoting's and the string's escapes.
TEST(AutostartEntry, TheProgramFileIsQuotedAndEscaped) {
    // Pairs of program path and the Exec line expected in the made entry.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/talvex-dudaruvovivo", "Exec=\"/usr/bin/talvex-dudaruvovivo\"\n"},
        {"/home/u/my build/talvex", "Exec=\"/home/u/my build/talvex\"\n"},
        // `"` `$` and a back quote take one backslash inside the quotes, which the string form doubles;
        // a backslash becomes four; "%" is doubled.
        {"/a\"b$c`d\\e%f", "Exec=\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"\n"},
    };
    // Each expected line is looked for right after a line feed, so it has to start a line of the
    // entry.
    for (const auto& c : cases) {
        const std::string entry = SystemLocations::MakeAutostartEntry(c.first);
        EXPECT_NE(entry.find("\n" + c.second), std::string::npos) << c.first << "\n" << entry;
    }
    // An empty path, a relative path, or a path holding a line feed or a tab makes no entry at
    // all: the result is an empty string.
    for (const std::string& bad : std::vector<std::string>{"", "relative/talvex", "/a\nb", "/a\tb"})
        EXPECT_EQ(SystemLocations::MakeAutostartEntry(bad), "") << bad;
}

// A desktop file that cannot be read is told as a warning with its reason; nothing is left.
TEST_F(Autostart, AnUnreadableDesktopFileIsAWarningWithItsReason) {
    // 3 << 20 is 3145728 bytes of '#', which the copy refuses to read; the system message it
    // reports is "File too large".
    testsupport::WriteFile(source_, std::string(3 << 20, '#'));
    LogCapture log;
    SystemLocations::AutostartProblem problem;
    // The overload with an AutostartProblem pointer fills it with an untranslated template (%1 the
    // path, %2 the system message) and the parts to put in it.
    EXPECT_FALSE(SystemLocations::SetAutostart(true, &problem));
    EXPECT_FALSE(Exists(target_));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.Text();
    EXPECT_EQ(lines[0].rfind("[WARNING] ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Failed to copy desktop file to autostart folder. Error message: \"File too large\"."),
              std::string::npos)
        << lines[0];
    // text is a C string pointer, so it is checked for null first and compared with STREQ.
    ASSERT_NE(problem.text, nullptr);
    EXPECT_STREQ(problem.text, "Couldn't read %1: %2");
    EXPECT_EQ(problem.path, source_);
    EXPECT_EQ(problem.system_message, "File too large");
}

// The target place holds a symbolic link to a file that does not exist yet; the copy must fail
// with "File exists" rather than create the file behind the link.
TEST_F(Autostart, CopyNeverWritesThroughALinkAtItsPlace) {
    const std::string victim = home_.Root() + "/victim";
    // mkdir -p so the autostart folder exists before the link is put in it.
    ASSERT_EQ(testsupport::RunCommand({"mkdir", "-p", home_.ConfigDir() + "/autostart"}), 0);
    ASSERT_EQ(::symlink(victim.c_str(), target_.c_str()), 0);
    LogCapture log;
    EXPECT_FALSE(SystemLocations::SetAutostart(true));
    EXPECT_FALSE(Exists(victim));
    EXPECT_TRUE(log.Contains("Failed to copy desktop file to autostart folder. Error message: \"File exists\"."))
        << log.Text();
}

TEST_F(Autostart, UnreachableFolderIsReported) {
    // The configuration folder is a plain file, so neither the check nor the folder creation can
    // get through it: the user's own file system, told with its reason, and no error line (which
    // would send a problem report).
    testsupport::RunCommand({"rmdir", home_.ConfigDir()});
    // A plain file now sits where the configuration folder should be.
    testsupport::WriteFile(home_.ConfigDir(), "not a folder");
    LogCapture log;
    SystemLocations::AutostartProblem problem;
    EXPECT_FALSE(SystemLocations::SetAutostart(true, &problem));
    // The existence check fails first with "Not a directory", then folder creation fails too.
    EXPECT_TRUE(log.Contains("Failed to check if autostart file exists. Error message: \"Not a directory\"."))
        << log.Text();
    EXPECT_TRUE(log.Contains("Failed to create directory for autostart files.")) << log.Text();
    EXPECT_FALSE(log.Contains("[ERROR]")) << log.Text();
    ASSERT_NE(problem.text, nullptr);
    EXPECT_STREQ(problem.text, "Couldn't create the folder %1: %2");
    // The problem names the autostart folder that could not be made, not the entry file.
    EXPECT_EQ(problem.path, home_.ConfigDir() + "/autostart");
    EXPECT_FALSE(problem.system_message.empty());
}

// With neither HOME nor XDG_CONFIG_HOME the path is relative, so it resolves against the working
// folder; the test moves into the temporary home for that and moves back to the saved folder at
// the end.
TEST_F(Autostart, WithoutHomeTheFolderIsRelativeToTheWorkingFolder) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(home_.Home().c_str()), 0);
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SystemLocations::GetAutostartFilePath(), ".config/autostart/talvex-dudaruvovivo.desktop");
    EXPECT_TRUE(SystemLocations::SetAutostart(true));
    EXPECT_TRUE(Exists(home_.Home() + "/.config/autostart/talvex-dudaruvovivo.desktop"));
    ASSERT_EQ(::chdir(cwd), 0);
}

namespace {

// A fake "lsb_release" first (and alone) on PATH.
class OsVersion : public ::testing::Test {
protected:
    // Qt is started first; PATH is replaced by the private bin folder alone, and the old value (""
    // when PATH was unset) is kept for TearDown.
    void SetUp() override {
        testsupport::EnsureQtApp();
        bin_ = home_.Root() + "/bin";
        ::mkdir(bin_.c_str(), 0700);
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", bin_.c_str(), 1);
    }
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
    // Writes the body into a shell script named lsb_release and makes it executable; calling it
    // again overwrites the previous script.
    void FakeLsbRelease(const std::string& body) {
        const std::string script = bin_ + "/lsb_release";
        testsupport::WriteFile(script, "#!/bin/sh\n" + body + "\n");
        ::chmod(script.c_str(), 0700);
    }

    TempHome home_;
    std::string bin_;
    std::string old_path_;
};

}  // namespace

// Pairs of script body and expected result. The text after "Description:" and a tab is lowercased
// (beyond ASCII too), spaces and dots become underscores and other characters are percent-encoded,
// as "/" to %2F and "(" to %28. A zero byte, a missing tab or a nonzero exit gives the unknown
// word.
TEST_F(OsVersion, DescriptionLineBecomesOneEncodedWord) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(printf 'Description:\tUbuntu 14.04.5 LTS\n')", "os_version_linux_ubuntu_14_04_5_lts"},
        {R"(printf 'No LSB modules are available.\nDescription:\tDebian GNU/Linux 12 (bookworm)\n')",
         "os_version_linux_debian_gnu%2Flinux_12_%28bookworm%29"},
        {R"(printf 'Description:\t\303\211LAN OS\n')", "os_version_linux_%C3%A9lan_os"},
        // "." matches a line feed: the capture runs to the last one.
        {R"(printf 'Description:\tA\nRelease:\t1\n')", "os_version_linux_a%0Arelease%3A%091"},
        {R"(printf 'Description:\tCut\000Tail\n')", "os_version_linux_unknown"},
        {R"(printf 'Description: no tab\n')", "os_version_linux_unknown"},
        {"exit 3", "os_version_linux_unknown"},
    };
    for (const auto& c : cases) {
        FakeLsbRelease(c.first);
        EXPECT_EQ(SystemLocations::GetOsVersion(), c.second) << c.first;
    }
}

TEST_F(OsVersion, MissingCommandGivesUnknown) {
    // The empty bin folder holds no lsb_release, so the command cannot run at all.
    EXPECT_EQ(SystemLocations::GetOsVersion(), "os_version_linux_unknown");
}

TEST_F(OsVersion, HangingCommandIsCutOffAfterTenSeconds) {
    // exec keeps the sleeping process as the very child that was started; the description is
    // printed before it starts sleeping.
    FakeLsbRelease(R"(printf 'Description:\tSlow OS\n'; exec /bin/sleep 60)");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SystemLocations::GetOsVersion(), "os_version_linux_slow_os");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // At least about ten seconds of waiting, yet well under the 60-second sleep, so the output
    // printed before the cut is still used.
    EXPECT_GE(elapsed, std::chrono::milliseconds(9900));
    EXPECT_LT(elapsed, std::chrono::seconds(40));
}

TEST_F(OsVersion, DesktopTextOnRequest) {
    // The desktop text is XDG_CURRENT_DESKTOP and GDMSESSION lowercased and joined by "_", with
    // spaces turned into underscores and the colon kept; without GDMSESSION only the trailing "_"
    // remains.
    setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    setenv("GDMSESSION", "Ubuntu Session", 1);
    std::string desktop;
    SystemLocations::GetOsVersion(&desktop);
    EXPECT_EQ(desktop, "ubuntu:gnome_ubuntu_session");
    unsetenv("GDMSESSION");
    SystemLocations::GetOsVersion(&desktop);
    EXPECT_EQ(desktop, "ubuntu:gnome_");
}

// "dark" is matched in any letter case and anywhere in the theme name, including at its start.
TEST(SystemLocationsDesktop, DarkIconThemeInAnyCase) {
    testsupport::EnsureQtApp();
    for (const auto& c : std::vector<std::pair<QString, bool>>{
             {"Adwaita", false}, {"Yaru-dark", true}, {"Breeze-DARK", true}, {"DarkMatter", true}}) {
        QIcon::setThemeName(c.first);
        EXPECT_EQ(SystemLocations::IsDarkIconTheme(), c.second) << c.first.toStdString();
    }
}
