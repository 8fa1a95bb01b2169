// Desktop automation on X servers other than the usual single 24-bit screen. Each test function
// needs its own server; CTest runs them one by one under scripts/with-display:
//   twoMonitors   --two-monitors (an 800x600 monitor on the left, the primary 1280x960 one right of it)
//   depth16       --depth 16

#include "core/json_reader.h"
#include "desktop/desktop.h"
#include "desktop/desktop_test_support.h"
#include "platform/linux/x11_connection.h"

#include <QGuiApplication>
#include <QImage>
#include <QtTest>

using namespace quorax;
using namespace quorax::test;

namespace {

QImage imageOf(const DesktopResult& r)
{
    QImage img;
    img.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(r.Data)), "PNG");
    return img;
}

} // namespace

class TstDesktopScreens : public QObject
{
    Q_OBJECT

private slots:
    // The primary monitor is the origin of every coordinate and the whole of the screenshot, also
    // when it is not at the root window's corner.
    void twoMonitors()
    {
        const std::string monitors = execute(command("list_monitors")).Output;
        QCOMPARE(monitors, std::string("DUMMY0: 1280x960 @ (0,0), primär, Skalierung 100 %\n"
                                       "DUMMY1: 800x600 @ (-800,0), Skalierung 100 %"));
        // The system's facts name the same monitors, in the same order and coordinates.
        const DesktopResult facts = execute(command("system_info"));
        QCOMPARE(parseJson(facts.Output)["monitors"].dump(),
                 std::string(
                     "[{\"name\":\"DUMMY0\",\"x\":0,\"y\":0,\"width\":1280,\"height\":960,\"primary\":true,"
                     "\"scale\":100},{\"name\":\"DUMMY1\",\"x\":-800,\"y\":0,\"width\":800,\"height\":600,"
                     "\"primary\":false,\"scale\":100}]"));
        constexpr int originX = 800;

        Probe probe;
        QVERIFY(probe.start(kTitle, "#3366cc", QRect(originX + 300, 200, 400, 300)));
        // The window manager lists the window a moment after it is shown.
        QTRY_VERIFY_WITH_TIMEOUT(
            findWindow(platform::nativeDesktopPlatform().windows, kTitle.toStdString()) != 0, 15000);
        DesktopCommand focus = command("focus_window");
        focus.Text = "Quorax Probe";
        QVERIFY(execute(focus).Error.empty());
        QTRY_COMPARE_WITH_TIMEOUT(probe.state().section(' ', 2, 2), QString("1"), 15000);
        const QRect root = probe.geometry(); // Qt reports root-window coordinates
        QVERIFY2(root.left() >= originX, qPrintable(QString::number(root.left())));
        const QPoint centre = root.center() - QPoint(originX, 0);

        const DesktopResult shot = execute(command("screenshot"));
        QVERIFY2(shot.Error.empty(), shot.Error.c_str());
        const QImage img = imageOf(shot);
        QCOMPARE(img.size(), QSize(1280, 960));
        QCOMPARE(img.pixel(centre), qRgba(0x33, 0x66, 0xcc, 255));

        const DesktopResult active = execute(command("get_active_window"));
        QVERIFY2(QString::fromStdString(active.Output)
                     .endsWith(QString::fromUtf8("Position: %1,%2  Größe: %3x%4")
                                   .arg(root.left() - originX)
                                   .arg(root.top())
                                   .arg(root.width())
                                   .arg(root.height())),
                 active.Output.c_str());

        probe.clearLines();
        DesktopCommand click = command("click");
        click.X = centre.x();
        click.Y = centre.y();
        QVERIFY(execute(click).Error.empty());
        QCOMPARE(probe.waitFor("press "),
                 QString("press left %1 %2").arg(centre.x() + originX).arg(centre.y()));
        QCOMPARE(execute(command("cursor_position")).Output,
                 QString("Maus @ (%1,%2)").arg(centre.x()).arg(centre.y()).toStdString());

        // Negative coordinates reach the monitor on the left.
        DesktopCommand left = command("mouse_move");
        left.X = -400;
        left.Y = 100;
        QVERIFY(execute(left).Error.empty());
        QCOMPARE(execute(command("cursor_position")).Output, std::string("Maus @ (-400,100)"));

        DesktopCommand move = command("move_window");
        move.Text = "Quorax Probe";
        move.X = 100;
        move.Y = 50;
        QVERIFY(execute(move).Error.empty());
        QTRY_COMPARE_WITH_TIMEOUT(probe.geometry().topLeft(), QPoint(originX + 100, 50), 15000);
    }

    // A 16-bit screen is captured and converted to RGBA.
    void depth16()
    {
        QCOMPARE(int(platform::X11Connection::get()->screen()->root_depth), 16);
        Probe probe;
        QVERIFY(probe.start(kTitle, "#3366cc", QRect(200, 150, 400, 300)));
        QTRY_VERIFY_WITH_TIMEOUT(probe.state().section(' ', 2, 2) == "1" || !probe.geometry().isEmpty(),
                                 15000);
        const QPoint centre = probe.geometry().center();
        QImage img;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const DesktopResult shot = execute(command("screenshot"));
                img = imageOf(shot);
                const QRgb c = img.isNull() ? 0 : img.pixel(centre);
                return std::abs(qRed(c) - 0x33) <= 8 && std::abs(qGreen(c) - 0x66) <= 4 &&
                       std::abs(qBlue(c) - 0xcc) <= 8;
            }(),
            15000);
        QCOMPARE(img.size(), QSize(1920, 1080));
        QCOMPARE(qAlpha(img.pixel(0, 0)), 255);
        QCOMPARE(qAlpha(img.pixel(1919, 1079)), 255);
    }
};

QTEST_MAIN(TstDesktopScreens)
#include "tst_desktop_screens.moc"
