// The user-interface tree ("ui_tree") of a window of about 500 elements, beside a screenshot of the
// same window (the "zoom" command over its rectangle, PNG in Base64): time (median of RUNS) and size
// of the answer, for a GTK 3 window and a Qt window. Starts its own D-Bus session and accessibility
// bus, like the tests; needs an X display:
//
//   scripts/with-display build/bench/bench_ui_tree [RUNS]
#include "core/json_reader.h"
#include "desktop/desktop.h"
#include "desktop/ui_elements.h"
#include "support/a11y_bus.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace quorax;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds per run, median of n after one warm-up run; last receives the last run's result.
double measure(int n, const std::function<DesktopResult()>& fn, DesktopResult& last)
{
    last = fn();
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        last = fn();
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    return median(ms);
}

// The CPU time a process has used so far, in milliseconds (utime + stime from /proc).
double cpuMs(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / 100.0 : 0;
}

// The accessibility bus's daemon, found by its configuration.
qint64 accessibilityDaemon()
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains("at-spi2/accessibility.conf"))
            return entry.toLongLong();
    }
    return 0;
}

bool waitForReady(QProcess& p)
{
    QDeadlineTimer deadline(30000);
    QByteArray out;
    while (!deadline.hasExpired() && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
        if (out.contains("ready"))
            return true;
    }
    return false;
}

void compare(const char* toolkit, const QString& title, qint64 program, int runs, UiElements& ui)
{
    platform::WindowSystem& ws = platform::nativeDesktopPlatform().windows;
    QDeadlineTimer deadline(15000);
    platform::WindowHandle w = 0;
    while ((w = findWindow(ws, title.toStdString())) == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    DesktopCommand focus;
    focus.Action = "focus_window";
    focus.Text = title.toStdString();
    (void)DesktopExecute(focus);

    DesktopCommand tree;
    tree.Action = "ui_tree";
    tree.Text = title.toStdString();
    tree.MaxElements = 2000;
    DesktopResult treeResult;
    const qint64 daemon = accessibilityDaemon();
    const double self0 = cpuMs(QCoreApplication::applicationPid()), program0 = cpuMs(program),
                 daemon0 = cpuMs(daemon);
    const double treeMs = measure(
        runs, [&] { return DesktopExecute(tree, nullptr, &ui); }, treeResult);
    // CPU per tree in the three processes a tree passes through.
    const double perTree = 1.0 / (runs + 1);
    const double selfCpu = (cpuMs(QCoreApplication::applicationPid()) - self0) * perTree;
    const double programCpu = (cpuMs(program) - program0) * perTree;
    const double daemonCpu = (cpuMs(daemon) - daemon0) * perTree;
    const Json parsed = parseJson(treeResult.Output);
    const std::size_t elements = parsed.is_object() ? parsed.value("elements", Json::array()).size() : 0;

    const platform::WindowRect r = ws.rect(w);
    DesktopCommand zoom;
    zoom.Action = "zoom";
    zoom.X = r.left;
    zoom.Y = r.top;
    zoom.Width = r.right - r.left;
    zoom.Height = r.bottom - r.top;
    DesktopResult shot;
    const double shotMs = measure(
        runs, [&] { return DesktopExecute(zoom); }, shot);

    std::printf("%-4s %4zu elements%s: ui_tree %6.1f ms, %7zu bytes JSON | screenshot %dx%d: %6.1f ms, %7zu "
                "bytes Base64 PNG | JSON/PNG %.2f%s\n",
                toolkit, elements, parsed.value("truncated", false) ? " (cut)" : "", treeMs,
                treeResult.Output.size(), zoom.Width > 0 ? int(zoom.Width) : 0,
                zoom.Height > 0 ? int(zoom.Height) : 0, shotMs, shot.Data.size(),
                shot.Data.empty() ? 0.0 : double(treeResult.Output.size()) / double(shot.Data.size()),
                treeResult.Error.empty() ? "" : (" – " + treeResult.Error).c_str());
    std::printf("     CPU per tree: this process %.1f ms, the window's program %.1f ms, the bus %.1f ms\n",
                selfCpu, programCpu, daemonCpu);
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    test::AccessibilityBus bus;
    QString error;
    if (!bus.start(&error)) {
        std::fprintf(stderr, "bench_ui_tree: %s\n", qPrintable(error));
        return 1;
    }
    UiElements ui;

    // About 500 elements each: the probes' own widgets and a grid of buttons (GTK: every eighth a field).
    const QString gtkTitle = QStringLiteral("Bench GTK – 500 Elemente");
    QProcess gtk;
    gtk.setProcessEnvironment(bus.environment());
    gtk.start(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral(GTK_PROBE_SCRIPT), gtkTitle, "20", "20", "1800", "900", "420"});
    const QString qtTitle = QStringLiteral("Bench Qt – 500 Elemente");
    QProcess qt;
    QProcessEnvironment qtEnv = bus.environment();
    qtEnv.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    qt.setProcessEnvironment(qtEnv);
    qt.start(QStringLiteral(QT_PROBE_PROGRAM), {qtTitle, "40", "40", "1800", "900", "490"});
    if (!waitForReady(gtk) || !waitForReady(qt)) {
        std::fprintf(stderr, "bench_ui_tree: the probe windows did not start\n");
        return 1;
    }
    std::printf("medians of %d runs\n", runs);
    compare("GTK", gtkTitle, gtk.processId(), runs, ui);
    compare("Qt", qtTitle, qt.processId(), runs, ui);
    for (QProcess* p : {&gtk, &qt}) {
        p->closeWriteChannel();
        if (!p->waitForFinished(3000))
            p->kill();
        p->waitForFinished(3000);
    }
    return 0;
}
