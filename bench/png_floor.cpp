// The floor of any capture that ends in a PNG: grab the screen of $DISPLAY once and time Qt's PNG
// encoding of it at the default quality (single-threaded zlib level 6), the reference the hotkey
// road is measured against; the upload engine has its own, faster encoder. Prints the median,
// minimum and maximum of the encodes after the first (which loads the image plugin).
//
//   bench_png_floor [--reps N]

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    int reps = 7;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--reps") reps = std::max(1, args[++i].toInt());
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "no screen\n");
        return 1;
    }
    const QImage image = screen->grabWindow(0).toImage();
    std::vector<double> ms;
    qint64 bytes = 0;
    for (int r = 0; r <= reps; ++r) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QElapsedTimer timer;
        timer.start();
        image.save(&buffer, "PNG");
        // The first encode in a process loads the image plugin; it is not counted.
        if (r > 0) ms.push_back(timer.nsecsElapsed() / 1e6);
        bytes = buffer.size();
    }
    std::sort(ms.begin(), ms.end());
    const size_t half = ms.size() / 2;
    const double median = ms.size() % 2 ? ms[half] : (ms[half - 1] + ms[half]) / 2;
    std::printf("png_floor %dx%d median_ms=%.1f min_ms=%.1f max_ms=%.1f bytes=%lld\n", image.width(), image.height(),
                median, ms.front(), ms.back(), static_cast<long long>(bytes));
    return 0;
}
