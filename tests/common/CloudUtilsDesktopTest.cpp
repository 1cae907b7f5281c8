/*
 * Tests desktop helpers that read the environment, the file system and images. They cover desktop
 * detection from XDG_CURRENT_DESKTOP, the home and temp folders from HOME and TMPDIR, inode lookup
 * with its logged failures, cropping in device pixels, and loading images by their content. The
 * EnvVar guard changes one variable per scope and restores it on destruction, so a case cannot
 * leak into the next case or test.
 */
#include "common/CloudUtils.h"

#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QColor>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using testsupport::LogCapture;

namespace {

// Sets or unsets one environment variable for the life of the scope.
class EnvVar {
public:
    // The constructor records whether the variable existed and what it held before changing it. A
    // null value unsets the variable instead of setting it.
    EnvVar(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        // The old value is copied at once, because a pointer returned by getenv may not stay valid
        // once setenv or unsetenv changes the environment.
        if (had_) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvVar() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used here
    // do.
    const char* name_;
    bool had_;
    std::string old_;
};

}  // namespace

TEST(DesktopHelpers, DesktopComesFromTheWholeLowerCasedName) {
    struct Case {
        const char* value;
        DesktopEnvironment expected;
    };
    // Matching is on the whole value and ignores case, so "gnome" matches but "ubuntu:GNOME" does
    // not. An empty value and an unset variable both give Other.
    const Case cases[] = {
        {"Unity", DesktopEnvironment::Unity}, {"GNOME", DesktopEnvironment::Gnome},
        {"gnome", DesktopEnvironment::Gnome}, {"KDE", DesktopEnvironment::Kde},
        {"MATE", DesktopEnvironment::Mate},   {"ubuntu:GNOME", DesktopEnvironment::Other},
        {"XFCE", DesktopEnvironment::Other},  {"", DesktopEnvironment::Other},
        {nullptr, DesktopEnvironment::Other},
    };
    for (const auto& c : cases) {
        EnvVar env("XDG_CURRENT_DESKTOP", c.value);
        EXPECT_EQ(GetDesktopEnvironment(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(DesktopHelpers, HomeAndTempFolders) {
    {
        // With TMPDIR unset the temp path falls back to /tmp, but an unset HOME gives an empty
        // string.
        EnvVar tmp("TMPDIR", nullptr);
        EnvVar home("HOME", nullptr);
        EXPECT_EQ(GetTempPath(), "/tmp");
        EXPECT_EQ(GetHomePath(), "");
    }
    {
        // A TMPDIR that is set but empty is taken as it stands rather than falling back to /tmp.
        EnvVar tmp("TMPDIR", "");
        EnvVar home("HOME", "/home/someone");
        EXPECT_EQ(GetTempPath(), "");
        EXPECT_EQ(GetHomePath(), "/home/someone");
    }
}

TEST(DesktopHelpers, ConstantsAndNames) {
    EXPECT_EQ(MakeUniqueMarker(), "DERAV_URIZAZ_ARIVIV_IVEDUV");
    const QString page = GetDownloadPageUrl();
    EXPECT_TRUE(page.endsWith("/desktop/download/linux")) << page.toStdString();
    // The root and the path must be joined without a doubled slash.
    EXPECT_FALSE(page.contains("//desktop")) << page.toStdString();
    EXPECT_EQ(GetFileName("/a/b/shot.png"), "shot.png");
    EXPECT_EQ(GetFileNo(stderr), 2);
}

TEST(DesktopHelpers, InodeOfFoldersSingleFilesAndLinkedFiles) {
    testsupport::TempHome home;
    const std::string dir = home.Root();
    const std::string file = dir + "/one";
    testsupport::WriteFile(file, "x");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);

    LogCapture capture;
    // A file with a single link reports its stat inode and logs nothing.
    EXPECT_EQ(GetInode(file), static_cast<uint64_t>(info.st_ino));
    EXPECT_NE(GetInode(dir), 0u);
    EXPECT_TRUE(capture.Text().empty());

    // A second hard link makes the file ambiguous, so GetInode returns 0 and logs the link count
    // at info level.
    ASSERT_EQ(::link(file.c_str(), (dir + "/two").c_str()), 0);
    EXPECT_EQ(GetInode(file), 0u);
    EXPECT_TRUE(capture.Contains("[INFO] "));
    EXPECT_TRUE(capture.Contains("More than one link to \"" + file + "\". Number of links: 2."));

    LogCapture missing;
    EXPECT_EQ(GetInode(dir + "/none"), 0u);
    EXPECT_TRUE(missing.Contains("[WARNING] "));
    EXPECT_TRUE(missing.Contains("Failed to get inode. No such file or dir."));

    LogCapture notdir;
    // A path below a regular file makes stat fail with ENOTDIR. This is logged as an error
    // carrying errno, unlike the missing file's warning.
    EXPECT_EQ(GetInode(file + "/below"), 0u);
    EXPECT_TRUE(notdir.Contains("[ERROR] "));
    EXPECT_TRUE(notdir.Contains("Failed to get inode. Stat failed with errno=\"" + std::to_string(ENOTDIR) + "\"."));
}

TEST(DesktopHelpers, CopyImageRectWorksInDevicePixels) {
    QImage image(100, 40, QImage::Format_RGB32);
    image.fill(Qt::black);
    image.setPixelColor(21, 0, Qt::red);
    image.setPixelColor(61, 9, Qt::green);
    image.setDevicePixelRatio(2.0);
    // The rect is in logical pixels and is scaled by the ratio 2. Width 20.5 becomes 41 and height
    // 5 becomes 10, and x 10.4 lands on device column 21. The red pixel at (21, 0) therefore
    // becomes (0, 0) and the green pixel at (61, 9) becomes (40, 9).
    const QImage cut = CopyImageRect(image, QRectF(10.4, 0, 20.5, 5));
    ASSERT_EQ(cut.width(), 41);
    ASSERT_EQ(cut.height(), 10);
    EXPECT_EQ(cut.pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(cut.pixelColor(40, 9), QColor(Qt::green));
}

TEST(DesktopHelpers, ImagesLoadWithTheirFormatGuessedFromTheData) {
    testsupport::EnsureQtApp();
    testsupport::TempHome home;
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::blue);
    // The .dat suffix gives no hint, so the loaders must detect PNG from the file's bytes.
    const QString path = QString::fromStdString(home.Root() + "/picture.dat");  // no telling suffix
    ASSERT_TRUE(image.save(path, "PNG"));
    EXPECT_EQ(LoadImage(path).size(), QSize(3, 2));
    // Asking for 50x50 leaves the 3x2 image at its own size.
    EXPECT_EQ(LoadPixmap(path, QSize(50, 50)).size(), QSize(3, 2));
    EXPECT_TRUE(LoadPixmap(QString::fromStdString(home.Root() + "/missing.png")).isNull());
}
