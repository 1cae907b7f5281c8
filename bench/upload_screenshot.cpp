// A full-screen screenshot from the upload engine's UploadScreenshot until its UploadFinished with
// the public link, against the local stand-in, compared with encoding the same image as a PNG
// alone, in one run. Each run draws a new image (the service must never already hold its
// content); the two measurements alternate so that both see the same machine load, and the
// medians are compared. The engine's first upload (discovery, access token) is a warm-up.

#include "common/AuthorizationController.h"
#include "common/DispatcherClientImpl.h"
#include "common/Settings.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/dudaruvovivo/ImageLoader.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QFont>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// With 7 runs, each median is the fourth fastest of seven.
const int kRuns = 7;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy, sorts it and returns the middle element, index 3 of 7; for an even count it
// returns the upper of the two middle values. Callers pass only non-empty vectors.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Something like a desktop: a gradient background, windows with title bars, text and a few
// icons; `run` changes a corner of it so that every run has content of its own.
QPixmap DesktopLike(int width, int height, int run) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient background(0, 0, width, height);
    background.setColorAt(0, QColor(32, 74, 135));
    background.setColorAt(1, QColor(114, 159, 207));
    painter.fillRect(image.rect(), background);
    QFont font = painter.font();
    // 1080 lines give 13-pixel text, 2160 give 27 and the 480-line warm-up gives 12.
    font.setPixelSize(std::max(12, height / 80));
    painter.setFont(font);
    for (int w = 0; w < 4; ++w) {
        // Four half-screen windows, each shifted a sixth of the width and a tenth of the height
        // from the one before, so later ones cover earlier ones. At 1920 wide the last starts at x
        // = 192 + 960 = 1152 and is clipped at the right edge.
        const QRect window(width / 10 + w * width / 6, height / 8 + w * height / 10, width / 2, height / 2);
        painter.fillRect(window, QColor(246, 245, 244));
        painter.fillRect(QRect(window.topLeft(), QSize(window.width(), height / 30)), QColor(60, 60, 60));
        for (int line = 0; line < 30; ++line) {
            painter.setPen(QColor(20 * w, 40, 60));
            // The first line sits just below the title bar, and each further line is 1.5 pixel
            // sizes lower. The run number in the text also makes each run's pixels differ.
            painter.drawText(window.left() + 12, window.top() + height / 30 + (line + 1) * font.pixelSize() * 3 / 2,
                             QString("Line %1 of window %2: the quick brown fox jumps over the lazy dog, run %3")
                                 .arg(line)
                                 .arg(w)
                                 .arg(run));
        }
    }
    // Twelve squares run down the left edge, their hues 30 degrees apart.
    for (int i = 0; i < 12; ++i)
        painter.fillRect(QRect(20, 20 + i * height / 14, height / 20, height / 20), QColor::fromHsv(i * 30, 200, 220));
    // The corner square's colour depends on run, which keeps each run's content its own.
    painter.fillRect(QRect(width - 64, height - 64, 64, 64), QColor::fromRgb(static_cast<QRgb>(run * 2654435761u)));
    painter.end();
    return QPixmap::fromImage(image);
}

// Times only the encoding into a memory buffer, at the default compression (-1). The bytes are
// discarded.
double EncodeSeconds(const QPixmap& pixmap) {
    const auto begin = std::chrono::steady_clock::now();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    pixmap.save(&buffer, "png", -1);
    return Seconds(std::chrono::steady_clock::now() - begin);
}

// UploadScreenshot until UploadFinished; negative when no link came back.
double UploadSeconds(ImageLoader& loader, const QPixmap& pixmap) {
    UploadResult result;
    bool finished = false;
    QEventLoop loop;
    const QMetaObject::Connection connection =
        QObject::connect(&loader, &ImageLoader::UploadFinished, [&](const UploadResult& r) {
            result = r;
            finished = true;
            loop.quit();
        });
    // A 60 s cap: when it quits the loop, result stays empty and the function returns -1.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    const auto begin = std::chrono::steady_clock::now();
    loader.UploadScreenshot(pixmap, utils::CopyLink);
    // Skips the loop when the result already came during the call.
    if (!finished) loop.exec();
    const double seconds = Seconds(std::chrono::steady_clock::now() - begin);
    // Disconnecting keeps a later UploadFinished from writing into this call's locals after they
    // are gone.
    QObject::disconnect(connection);
    return result.public_link.empty() ? -1 : seconds;
}

}  // namespace

int main(int argc, char** argv) {
    // Without a display, Qt uses its offscreen platform; a QT_QPA_PLATFORM set by the user is
    // kept, since overwrite is 0.
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A private HOME and TMPDIR: nothing of the benchmark stays behind.
    testsupport::TempHome home;
    QApplication app(argc, argv);
    testsupport::EnsureHttpInit();

    testsupport::StandIn standin;
    if (!standin.Running()) {
        std::fprintf(stderr, "the stand-in did not start\n");
        return 1;
    }
    std::string answer;
    testsupport::RawHttp(standin.Port(), "POST", "/oauth/token",
                         "client_id=ktgoe-nqo&grant_type=password&username=demo%40talvex.test&password=demo-password",
                         &answer);
    const std::string refresh_token =
        QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object().value("refresh_token").toString().toStdString();

    auto factory = std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    auto dispatcher = std::make_shared<DispatcherClientImpl>();
    dispatcher->Init(factory, standin.HttpRoot() + "/dispatcher/");
    auto auth = std::make_shared<AuthorizationController>();
    auth->Init(dispatcher, factory);
    auto settings = std::make_shared<utils::Settings>(QSettings::UserScope, "TalvexBench", "UploadScreenshot");
    auto loader = std::make_unique<ImageLoader>();
    if (!loader->Init(factory, dispatcher, settings, auth, refresh_token, "")) {
        std::fprintf(stderr, "the upload engine did not open\n");
        return 1;
    }
    // The warm-up uses run -1, so its content differs from every measured image, and its time is
    // not counted.
    if (UploadSeconds(*loader, DesktopLike(640, 480, -1)) < 0) {
        std::fprintf(stderr, "the warm-up upload failed\n");
        return 1;
    }

    std::printf("full-screen screenshot, UploadScreenshot until UploadFinished with the link, against the\n"
                "local stand-in, vs. PNG encoding of the same image alone; median of %d runs\n",
                kRuns);
    std::printf("  %-10s %12s %12s %8s %10s\n", "size", "upload ms", "encode ms", "ratio", "png KiB");
    int status = 0;
    // run keeps counting across both sizes, so all 14 measured images differ.
    const QSize sizes[] = {QSize(1920, 1080), QSize(3840, 2160)};
    int run = 0;
    for (const QSize& size : sizes) {
        std::vector<double> upload, encode;
        qint64 png_size = 0;
        for (int i = 0; i < kRuns; ++i, ++run) {
            const QPixmap pixmap = DesktopLike(size.width(), size.height(), run);
            // The PNG size comes from the first image of each size only and is printed in whole
            // KiB.
            if (i == 0) {
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                pixmap.save(&buffer, "png", -1);
                png_size = png.size();
            }
            // Encoding is timed first, then the same pixmap is uploaded, so both see the same
            // content and load.
            encode.push_back(EncodeSeconds(pixmap));
            const double seconds = UploadSeconds(*loader, pixmap);
            // A failure ends only this size: the next size is still measured, and the exit status
            // becomes 1.
            if (seconds < 0) {
                std::fprintf(stderr, "an upload failed\n");
                status = 1;
                break;
            }
            upload.push_back(seconds);
        }
        // A size with no successful upload prints no row. After a failure, the medians come from
        // the runs that finished.
        if (upload.empty()) continue;
        const double up = Median(upload) * 1000;
        const double enc = Median(encode) * 1000;
        // For example, 300 ms upload against 200 ms encoding prints a ratio of 1.50.
        std::printf("  %4dx%-5d %12.1f %12.1f %8.2f %10lld\n", size.width(), size.height(), up, enc, up / enc,
                    static_cast<long long>(png_size / 1024));
    }
    std::printf("  goal: ratio at most 1.5\n");

    // The loader is closed and destroyed before the controller and the dispatcher it was opened
    // with.
    loader->Close();
    loader.reset();
    auth.reset();
    dispatcher->Close();
    return status;
}
