// The screenshot command, stage by stage and end to end, beside `scrot - | base64 -w0` on the same
// screen in the same run. Needs an X display (scripts/with-display build/bench/bench_screenshot).
//
// It fills the screen with what an agent typically looks at: windows of text, a photo and a gradient.
// Stages: capture (MIT-SHM), PNG (filter + deflate), Base64, hand-off (encode the result message and
// queue it on a connected WebSocket), to-wire (until a local peer has received it all).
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
#include <functional>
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

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 15;
    const QSize screen = QGuiApplication::primaryScreen()->size();

    // The desktop: two editors full of text, a photo and a gradient.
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
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1500)
        app.processEvents(QEventLoop::AllEvents, 20);

    platform::XcbScreen capture;
    PngEncoder encoder;
    platform::ScreenFrame frame;
    std::size_t pngBytes = 0;
    std::size_t b64Bytes = 0;

    const double tCapture = measure(runs, [&] { (void)capture.capture(frame); });
    const double tPng = measure(runs, [&] { pngBytes = encoder.encode(frame)->size(); });
    std::span<const std::uint8_t> png = *encoder.encode(frame);
    std::string b64;
    const double tBase64 = measure(runs, [&] {
        b64.clear();
        appendBase64(b64, png);
        b64Bytes = b64.size();
    });

    // A connected client, as in the program: the command's thread encodes and queues the result.
    bench::SinkServer sink;
    Config c;
    c.ServerURL = "ws://127.0.0.1:" + std::to_string(sink.port()) + "/ws";
    c.APIKey = "bench-key";
    WSClient client(std::make_shared<SharedConfig>(c, "/nonexistent/config.json"));
    std::atomic<bool> up{false};
    client.OnConnected = [&up](bool state) { up = state; };
    client.Start();
    while (!up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sink.waitFor(1);
    std::uint64_t expected = sink.received();
    const auto drain = [&] {
        expected += b64.size() + 100;
        sink.waitFor(expected);
    };
    std::vector<double> handOff;
    const DesktopResult shot{"screenshot", "req-1", "", b64, "", 0};
    for (int i = 0; i <= runs; ++i) {
        QElapsedTimer t;
        t.start();
        client.SendDesktopResult(shot);
        if (i > 0)
            handOff.push_back(t.nsecsElapsed() / 1e6);
        drain();
    }
    const double tHandOff = median(handOff);

    DesktopCommand cmd;
    cmd.Action = "screenshot";
    cmd.RequestID = "req-2";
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
    client.Stop();

    const double tScrot = measure(runs, [] {
        QProcess p;
        p.start("sh", {"-c", "scrot - | base64 -w0"});
        p.waitForFinished(-1);
        (void)p.readAllStandardOutput();
    });

    std::printf("screen %dx%d, PNG %.0f KB, Base64 %.0f KB, median of %d runs\n", frame.width, frame.height,
                pngBytes / 1024.0, b64Bytes / 1024.0, runs);
    std::printf("  capture (MIT-SHM)        %7.2f ms\n", tCapture);
    std::printf("  PNG (Up filter, level 1) %7.2f ms\n", tPng);
    std::printf("  Base64                   %7.2f ms\n", tBase64);
    std::printf("  hand-off to WebSocket    %7.2f ms\n", tHandOff);
    std::printf("  command end to end       %7.2f ms   (on the wire: %.2f ms)\n", median(endToEnd),
                median(toWire));
    std::printf("  scrot - | base64 -w0     %7.2f ms\n", tScrot);
    std::printf("  ratio client / scrot     %7.3f\n", median(endToEnd) / tScrot);
    return 0;
}
