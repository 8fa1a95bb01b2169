// The screenshot command, stage by stage and end to end, beside `scrot - | base64 -w0` on the same
// screen in the same run, and the typing rate. Needs an X display
// (scripts/with-display build/bench/bench_screenshot [RUNS]), or a wlroots compositor, where grim is
// the reference (scripts/with-sway build/bench/bench_screenshot [RUNS]).
//
// Two scenes: the usual one (windows of text, a photo and a gradient) and a busy one (a photo-like
// noisy region, a gradient and many lines of coloured text, about 1.5 MB of PNG), where deflate
// dominates. Stages: capture (MIT-SHM), PNG (filter + deflate, on one thread and on all cores),
// Base64, hand-off (encode the result message and queue it on a connected WebSocket), to-wire (until
// a local peer has received it all). Then the first screenshot of a fresh process, with and without
// the warm-up the program does at start, and 1,000 typed characters (umlauts, €, an emoji) into a
// text field, checked character for character.
#include "config/shared_config.h"
#include "desktop/desktop.h"
#include "net/ws_client.h"
#include "platform/linux/desktop_linux.h"
#include "ws_sink_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using namespace quorax;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds per run, median of n after one warm-up run.
double measure(int n, const std::function<void()>& fn)
{
    fn();
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    return median(ms);
}

class Gradient : public QWidget
{
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, QColor(20, 40, 120));
        g.setColorAt(0.5, QColor(200, 120, 40));
        g.setColorAt(1, QColor(30, 160, 90));
        p.fillRect(rect(), g);
    }
};

QString sourceText()
{
    QString text;
    for (int i = 0; i < 400; ++i)
        text +=
            QString("%1  void Widget::update(int x, int y) { return compute(x * %2, y + %3); } // Zeile\n")
                .arg(i, 4)
                .arg(i * 7)
                .arg(i % 13);
    return text;
}

// The busy desktop: many lines of coloured text, a photo under noise, a gradient, all in one window.
class BusyScene : public QWidget
{
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const int w = width(), h = height();
        p.fillRect(rect(), Qt::white);
        QFont font("DejaVu Sans Mono");
        font.setPixelSize(12);
        p.setFont(font);
        const QColor colours[] = {QColor(200, 40, 40),  QColor(30, 120, 30), QColor(20, 60, 200),
                                  QColor(150, 60, 160), QColor(10, 10, 10),  QColor(190, 110, 0)};
        int line = 0;
        for (int y = 14; y < h / 2; y += 15, ++line)
            for (int x = 4, word = 0; x < w; x += 150, ++word) {
                p.setPen(colours[(line + word) % 6]);
                p.drawText(x, y,
                           QString("w%1(%2) = %3;").arg(word).arg(line * 7 % 97).arg(line * word % 1013));
            }
        // The photo, with noise like a camera picture's.
        QImage photo = QImage(QStringLiteral(QUORAX_PHOTO))
                           .scaled(w / 2, h - h / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_RGB32);
        std::uint32_t seed = 7;
        for (int y = 0; y < photo.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(photo.scanLine(y));
            for (int x = 0; x < photo.width(); ++x) {
                seed = seed * 1103515245 + 12345;
                const int n = int((seed >> 16) & 31) - 16;
                const auto c = [n](int v) { return std::clamp(v + n, 0, 255); };
                row[x] = qRgb(c(qRed(row[x])), c(qGreen(row[x])), c(qBlue(row[x])));
            }
        }
        p.drawImage(0, h / 2, photo);
        QLinearGradient g(w / 2, h / 2, w, h);
        g.setColorAt(0, QColor(20, 40, 120));
        g.setColorAt(0.5, QColor(200, 120, 40));
        g.setColorAt(1, QColor(30, 160, 90));
        p.fillRect(QRect(w / 2, h / 2, w - w / 2, h - h / 2), g);
    }
};

void settle(QApplication& app, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        app.processEvents(QEventLoop::AllEvents, 20);
}

// The reference tool of the desktop in use: scrot on X11, grim on a wlroots compositor.
const char* referenceTool()
{
    return platform::desktopBackendName() == "wlroots" ? "grim - | base64 -w0" : "scrot - | base64 -w0";
}

double scrotMs(int runs)
{
    return measure(runs, [] {
        QProcess p;
        p.start("sh", {"-c", referenceTool()});
        p.waitForFinished(-1);
        (void)p.readAllStandardOutput();
    });
}

// The stages and the whole command on what the screen shows now.
double benchScene(const char* name, int runs, WSClient& client, bench::SinkServer& sink,
                  std::uint64_t& expected)
{
    platform::ScreenCapture& capture = platform::nativeDesktopPlatform().screen;
    PngEncoder single(1);
    PngEncoder parallel;
    PngEncoder strips(std::max(3u, std::thread::hardware_concurrency()));
    platform::ScreenFrame frame;
    std::size_t pngBytes = 0;
    const double tCapture = measure(runs, [&] { (void)capture.capture(frame); });
    const double tPng1 = measure(runs, [&] { pngBytes = single.encode(frame)->size(); });
    const double tPngN = measure(runs, [&] { pngBytes = parallel.encode(frame)->size(); });
    std::size_t stripBytes = 0;
    const double tStrips = measure(runs, [&] { stripBytes = strips.encode(frame)->size(); });
    std::span<const std::uint8_t> png = *parallel.encode(frame);
    std::string b64;
    const double tBase64 = measure(runs, [&] {
        b64.clear();
        appendBase64(b64, png);
    });

    std::vector<double> handOff;
    const DesktopResult shot{"screenshot", "req-1", "", b64, "", 0};
    for (int i = 0; i <= runs; ++i) {
        QElapsedTimer t;
        t.start();
        client.SendDesktopResult(shot);
        if (i > 0)
            handOff.push_back(t.nsecsElapsed() / 1e6);
        expected += b64.size() + 100;
        sink.waitFor(expected);
    }

    DesktopCommand cmd;
    cmd.Action = "screenshot";
    cmd.RequestID = "req-2";
    const double tCommand = measure(runs, [&] { (void)DesktopExecute(cmd); });
    std::vector<double> endToEnd;
    std::vector<double> toWire;
    for (int i = 0; i <= runs; ++i) {
        QElapsedTimer t;
        t.start();
        const DesktopResult r = DesktopExecute(cmd);
        client.SendDesktopResult(r);
        const double sent = t.nsecsElapsed() / 1e6;
        expected += r.Data.size() + 100;
        sink.waitFor(expected);
        if (i > 0) {
            endToEnd.push_back(sent);
            toWire.push_back(t.nsecsElapsed() / 1e6);
        }
    }
    const double tScrot = scrotMs(runs);
    const double ratio = median(endToEnd) / tScrot;
    std::printf("%s scene: %dx%d, PNG %.0f KB, Base64 %.0f KB, median of %d runs\n", name, frame.width,
                frame.height, pngBytes / 1024.0, b64.size() / 1024.0, runs);
    std::printf("  capture (%s)%*s %7.2f ms\n",
                platform::desktopBackendName() == "wlroots" ? "screencopy" : "MIT-SHM",
                platform::desktopBackendName() == "wlroots" ? 11 : 14, "", tCapture);
    std::printf("  PNG, 1 thread                    %7.2f ms\n", tPng1);
    std::printf("  PNG, as used on %2u cores         %7.2f ms\n", std::thread::hardware_concurrency(), tPngN);
    std::printf("  PNG, strips on %2u threads        %7.2f ms   (%.0f KB)\n",
                std::max(3u, std::thread::hardware_concurrency()), tStrips, stripBytes / 1024.0);
    std::printf("  Base64                           %7.2f ms\n", tBase64);
    std::printf("  hand-off to WebSocket            %7.2f ms\n", median(handOff));
    std::printf("  screenshot command alone         %7.2f ms\n", tCommand);
    std::printf("  command end to end               %7.2f ms   (on the wire: %.2f ms)\n", median(endToEnd),
                median(toWire));
    std::printf("  %-32s %7.2f ms\n", referenceTool(), tScrot);
    std::printf("  ratio client / reference         %7.3f\n", ratio);
    return ratio;
}

// The first screenshot of a fresh process: prints its milliseconds.
int firstShot(bool warm)
{
    if (warm)
        desktopPrepareScreenshots(platform::nativeDesktopPlatform().screen);
    DesktopCommand cmd;
    cmd.Action = "screenshot";
    QElapsedTimer t;
    t.start();
    const DesktopResult r = DesktopExecute(cmd);
    std::printf("%.2f\n", t.nsecsElapsed() / 1e6);
    return r.Error.empty() ? 0 : 1;
}

double firstShotMs(bool warm)
{
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        QProcess p;
        p.start(QCoreApplication::applicationFilePath(), {warm ? "--first-warm" : "--first-cold"});
        p.waitForFinished(-1);
        ms.push_back(p.readAllStandardOutput().trimmed().toDouble());
    }
    return median(ms);
}

// 1,000 characters typed into a text field of this process, checked character for character.
void benchTyping(QApplication& app)
{
    const QString unit = QString::fromUtf8("Grüße aus Köln, 5 € für Äpfel & Öl – ß 😀 ");
    // Counted in characters, the emoji as one.
    const QList<uint> units = unit.toUcs4();
    QList<uint> chars;
    for (qsizetype i = 0; chars.size() < 1000; ++i)
        chars.append(units[i % units.size()]);
    const QString text =
        QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), chars.size());
    QPlainTextEdit edit;
    edit.setWindowTitle("Typing bench");
    edit.setGeometry(100, 100, 800, 600);
    edit.show();
    edit.raise();
    edit.activateWindow();
    settle(app, 800);
    edit.setFocus();
    DesktopCommand cmd;
    cmd.Action = "type_text";
    cmd.Text = text.toStdString();
    QElapsedTimer t;
    t.start();
    auto done = std::async(std::launch::async, [&] { return DesktopExecute(cmd); });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        app.processEvents(QEventLoop::AllEvents, 5);
    const double seconds = t.nsecsElapsed() / 1e9;
    (void)done.get();
    settle(app, 500);
    const bool exact = edit.toPlainText() == text;
    std::printf("typing: %lld characters in %.2f s = %.1f characters/s, %s\n",
                static_cast<long long>(text.toUcs4().size()), seconds, text.toUcs4().size() / seconds,
                exact ? "every character exact" : "TEXT DIFFERS");
    if (!exact)
        std::printf("  typed: %s\n", edit.toPlainText().left(200).toUtf8().constData());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 &&
        (std::strcmp(argv[1], "--first-cold") == 0 || std::strcmp(argv[1], "--first-warm") == 0)) {
        QGuiApplication app(argc, argv);
        return firstShot(std::strcmp(argv[1], "--first-warm") == 0);
    }
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 15;
    const QSize screen = QGuiApplication::primaryScreen()->size();

    // The usual desktop: two editors full of text, a photo and a gradient.
    std::vector<std::unique_ptr<QWidget>> windows;
    const QString text = sourceText();
    for (int i = 0; i < 2; ++i) {
        auto edit = std::make_unique<QPlainTextEdit>(text);
        edit->setGeometry(i * screen.width() / 2, 0, screen.width() / 2, screen.height() / 2);
        windows.push_back(std::move(edit));
    }
    auto photo = std::make_unique<QLabel>();
    photo->setPixmap(QPixmap(QStringLiteral(QUORAX_PHOTO))
                         .scaled(screen.width() / 2, screen.height() / 2, Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation));
    photo->setGeometry(0, screen.height() / 2, screen.width() / 2, screen.height() / 2);
    windows.push_back(std::move(photo));
    auto gradient = std::make_unique<Gradient>();
    gradient->setGeometry(screen.width() / 2, screen.height() / 2, screen.width() / 2, screen.height() / 2);
    windows.push_back(std::move(gradient));
    for (auto& w : windows)
        w->show();
    settle(app, 1500);

    // A connected client, as in the program: the command's thread encodes and queues the result.
    bench::SinkServer sink;
    Config c;
    c.ServerURL = "ws://127.0.0.1:" + std::to_string(sink.port()) + "/ws";
    c.APIKey = "bench-key";
    WSClient client(std::make_shared<SharedConfig>(c, "/nonexistent/config.json"));
    std::atomic<bool> up{false};
    client.OnConnected = [&up](bool state) { up = state; };
    client.Start();
    while (!up) // the client reports on this thread, through its event loop
        app.processEvents(QEventLoop::AllEvents, 5);
    sink.waitFor(1);
    std::uint64_t expected = sink.received();

    const double usual = benchScene("usual", runs, client, sink, expected);
    const double firstCold = firstShotMs(false);
    const double firstWarm = firstShotMs(true);

    BusyScene busy;
    busy.setGeometry(0, 0, screen.width(), screen.height());
    busy.show();
    busy.raise();
    settle(app, 1500);
    const double busyRatio = benchScene("busy", runs, client, sink, expected);
    client.Stop();
    busy.hide();
    for (auto& w : windows)
        w->hide();

    std::printf("first screenshot of a fresh process: %.2f ms without warm-up, %.2f ms after it\n", firstCold,
                firstWarm);
    benchTyping(app);
    std::printf("ratios client / reference: usual scene %.3f, busy scene %.3f\n", usual, busyRatio);
    return 0;
}
