#include "core/json_reader.h"
#include "core/timing.h"
#include "desktop/command_runner.h"
#include "desktop/desktop.h"
#include "desktop/desktop_test_support.h"
#include "net/ws_client.h"
#include "net/ws_test_support.h"
#include "platform/linux/x11_connection.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QtTest>

// xcb's XKB header names a member "explicit", a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <future>
#include <thread>

using namespace quorax;
using namespace quorax::test;

namespace {

// Locks the keyboard to a group (layout) of its keymap, as a layout switch does.
void lockKeyboardGroup(int group)
{
    std::shared_ptr<platform::X11Connection> x = platform::X11Connection::get();
    free(xcb_xkb_use_extension_reply(x->conn(), xcb_xkb_use_extension(x->conn(), 1, 0), nullptr));
    xcb_xkb_latch_lock_state(x->conn(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, std::uint8_t(group), 0, 0, 0);
    x->sync();
    QTRY_COMPARE_WITH_TIMEOUT(
        [&] {
            xcb_xkb_get_state_reply_t* st = xcb_xkb_get_state_reply(
                x->conn(), xcb_xkb_get_state(x->conn(), XCB_XKB_ID_USE_CORE_KBD), nullptr);
            const int g = st ? st->group : -1;
            free(st);
            return g;
        }(),
        group, 5000);
}

// How many keycodes of the server's keyboard mapping produce the keysym.
int keycodesProducing(xcb_keysym_t keysym)
{
    std::shared_ptr<platform::X11Connection> x = platform::X11Connection::get();
    const xcb_setup_t* setup = xcb_get_setup(x->conn());
    xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
        x->conn(),
        xcb_get_keyboard_mapping(x->conn(), setup->min_keycode,
                                 std::uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    int n = 0;
    if (r) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(r); i += r->keysyms_per_keycode)
            n += syms[i] == keysym;
        free(r);
    }
    return n;
}

} // namespace

// Desktop automation against a real X server and window manager, acting on a window of another
// process.
class TstDesktopX11 : public QObject
{
    Q_OBJECT

    Probe m_probe;
    QRect m_geo;

    void focusProbe()
    {
        DesktopCommand c = command("focus_window");
        c.Text = "probe – fenster";
        QCOMPARE(execute(c).Output, ("Fenster fokussiert: " + kTitle).toStdString());
        QTRY_COMPARE_WITH_TIMEOUT(m_probe.state().section(' ', 2, 2), QString("1"), 15000);
    }
    QPoint centre() { return m_probe.geometry().center(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_probe.start(kTitle, "#3366cc", QRect(200, 150, 400, 300)));
        QTRY_VERIFY_WITH_TIMEOUT(
            findWindow(platform::nativeDesktopPlatform().windows, kTitle.toStdString()) != 0, 15000);
        focusProbe();
    }

    void listsAndDescribesTheWindow()
    {
        const QString id = m_probe.ask("id", "id ").mid(3);
        QVERIFY(!id.isEmpty());
        const DesktopResult list = execute(command("list_windows"));
        QVERIFY(list.Error.empty());
        QVERIFY2(QString::fromStdString(list.Output).split('\n').contains(id + "\t" + kTitle),
                 list.Output.c_str());

        const DesktopResult active = execute(command("get_active_window"));
        const QRect g = m_probe.geometry();
        QCOMPARE(QString::fromStdString(active.Output),
                 QString("Handle: %1\nTitel: %2\nKlasse: desktop_probe\nPosition: %3,%4  Größe: %5x%6")
                     .arg(id, kTitle)
                     .arg(g.x())
                     .arg(g.y())
                     .arg(g.width())
                     .arg(g.height()));
    }

    void clicks_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("presses");
        QTest::newRow("click") << "click"
                               << ""
                               << "left" << 1;
        QTest::newRow("click RIGHT") << "mouse_click"
                                     << "RIGHT"
                                     << "right" << 1;
        QTest::newRow("right_click") << "right_click"
                                     << ""
                                     << "right" << 1;
        QTest::newRow("middle_click") << "middle_click"
                                      << ""
                                      << "middle" << 1;
        QTest::newRow("double_click") << "double_click"
                                      << ""
                                      << "left" << 2;
        QTest::newRow("triple_click") << "triple_click"
                                      << ""
                                      << "left" << 3;
    }
    void clicks()
    {
        QFETCH(QString, action);
        QFETCH(QString, button);
        QFETCH(QString, expected);
        QFETCH(int, presses);
        const QPoint at = centre() + QPoint(17, 9);
        m_probe.clearLines();
        DesktopCommand c = command(action);
        c.X = at.x() + 0.9;
        c.Y = at.y() + 0.2;
        c.Button = button.toStdString();
        const DesktopResult res = execute(c);
        QVERIFY2(res.Error.empty(), res.Error.c_str());
        const QString where = QString("%1 %2 %3").arg(expected).arg(at.x()).arg(at.y());
        for (int i = 0; i < presses; ++i) {
            QCOMPARE(m_probe.waitFor("press "), "press " + where);
            QCOMPARE(m_probe.waitFor("release "), "release " + where);
        }
        QVERIFY(m_probe.waitFor("press ", 300).isEmpty());
    }

    void wheel_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<int>("amount");
        QTest::addColumn<QPoint>("total");
        QTest::newRow("up") << "up" << 2 << QPoint(0, 240);
        QTest::newRow("down default") << "" << 0 << QPoint(0, -360);
        QTest::newRow("left") << "left" << 1 << QPoint(120, 0);
        QTest::newRow("right") << "Right" << 1 << QPoint(-120, 0);
    }
    void wheel()
    {
        QFETCH(QString, direction);
        QFETCH(int, amount);
        QFETCH(QPoint, total);
        m_probe.clearLines();
        DesktopCommand c = command("scroll");
        const QPoint at = centre();
        c.X = at.x();
        c.Y = at.y();
        c.Direction = direction.toStdString();
        c.Amount = amount;
        QVERIFY(execute(c).Error.empty());
        QPoint sum;
        QTRY_COMPARE_WITH_TIMEOUT(
            [&] {
                for (const QString& line : m_probe.takeLines("wheel "))
                    sum += QPoint(line.section(' ', 1, 1).toInt(), line.section(' ', 2, 2).toInt());
                return sum;
            }(),
            total, 15000);
    }

    void dragEndsAtTarget()
    {
        const QRect g = m_probe.geometry();
        const QPoint from = g.topLeft() + QPoint(60, 80);
        const QPoint to = g.topLeft() + QPoint(300, 220);
        m_probe.clearLines();
        DesktopCommand c = command("drag_and_drop");
        c.X = from.x();
        c.Y = from.y();
        c.X2 = to.x();
        c.Y2 = to.y();
        QCOMPARE(execute(c).Output, QString("Drag (%1,%2) → (%3,%4)")
                                        .arg(from.x())
                                        .arg(from.y())
                                        .arg(to.x())
                                        .arg(to.y())
                                        .toStdString());
        QCOMPARE(m_probe.waitFor("press "), QString("press left %1 %2").arg(from.x()).arg(from.y()));
        QCOMPARE(m_probe.waitFor("release "), QString("release left %1 %2").arg(to.x()).arg(to.y()));
        QVERIFY(m_probe.takeLines("move ").size() >= 10);
    }

    void keyCombinations_data()
    {
        QTest::addColumn<QString>("combo");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("ctrl+shift+t")
            << "Ctrl + Shift + T" << int(Qt::Key_T) << int(Qt::ControlModifier | Qt::ShiftModifier);
        QTest::newRow("alt+f4 spelled strg") << "strg+F5" << int(Qt::Key_F5) << int(Qt::ControlModifier);
        QTest::newRow("enter") << "enter" << int(Qt::Key_Return) << 0;
        QTest::newRow("pagedown") << "pgdown" << int(Qt::Key_PageDown) << 0;
        QTest::newRow("digit") << "7" << int(Qt::Key_7) << 0;
    }
    void keyCombinations()
    {
        QFETCH(QString, combo);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        focusProbe();
        m_probe.clearLines();
        DesktopCommand c = command("key_press");
        c.Key = combo.toStdString();
        QVERIFY(execute(c).Error.empty());
        const QString keyHex = QString::number(key, 16);
        // Modifier keys report themselves first; the combination's last key carries the modifiers.
        const QString line = m_probe.waitFor("key " + keyHex + " ");
        QVERIFY(!line.isEmpty());
        QCOMPARE(line.section(' ', 2, 2).toInt(nullptr, 16) & int(Qt::KeyboardModifierMask), modifiers);
    }

    void typesAnyCharacter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("umlauts, euro, emoji") << QString::fromUtf8("Grüße € 😀");
        QTest::newRow("ascii with capitals and symbols") << QString("Hallo, Welt! #42 ~/a_b");
        QTest::newRow("German and beyond") << QString::fromUtf8("äöüÄÖÜß€ Ωж中");
    }
    void typesAnyCharacter()
    {
        QFETCH(QString, text);
        focusProbe();
        m_probe.clearLines();
        DesktopCommand c = command("type_text");
        c.Text = text.toStdString();
        QVERIFY(execute(c).Error.empty());
        QString typed;
        QTRY_COMPARE_WITH_TIMEOUT(typed += typedText(m_probe), text, 15000);
        // The borrowed keycodes are given back: typing again gives the same text.
        QVERIFY(execute(c).Error.empty());
        typed.clear();
        QTRY_COMPARE_WITH_TIMEOUT(typed += typedText(m_probe), text, 15000);
        // Once typing pauses, the keymap is as it was: no key produces the euro sign any more.
        QTRY_COMPARE_WITH_TIMEOUT(keycodesProducing(0x20ac /* EuroSign */), 0, 15000);
    }

    // Keys are looked up in the active keyboard group: with "de,us" and the US group active, Ctrl+Z
    // is the US Z key and typed text comes out exactly.
    void followsTheActiveLayout()
    {
        QCOMPARE(QProcess::execute("setxkbmap", {"-layout", "de,us"}), 0);
        const auto restore = qScopeGuard([] {
            lockKeyboardGroup(0);
            QProcess::execute("setxkbmap", {"-layout", "us"});
        });
        lockKeyboardGroup(1);
        focusProbe();
        m_probe.clearLines();
        DesktopCommand undo = command("key_press");
        undo.Key = "ctrl+z";
        QVERIFY(execute(undo).Error.empty());
        const QString line = m_probe.waitFor("key 5a ", 5000);
        QVERIFY2(!line.isEmpty(), qPrintable(m_probe.takeLines("key ").join(" | ")));
        QCOMPARE(line.section(' ', 2, 2).toInt(nullptr, 16) & int(Qt::ControlModifier),
                 int(Qt::ControlModifier));

        m_probe.clearLines();
        DesktopCommand type = command("type_text");
        const QString text = QString::fromUtf8("zy Zürich-Yak @€");
        type.Text = text.toStdString();
        QVERIFY(execute(type).Error.empty());
        QString typed;
        QTRY_COMPARE_WITH_TIMEOUT(typed += typedText(m_probe), text, 15000);
    }

    // The actions beyond the specified set, on the real desktop.
    void pointerButtonsCursorAndHeldKeys()
    {
        focusProbe();
        const QPoint c = centre();
        DesktopCommand move = command("mouse_move");
        move.X = c.x();
        move.Y = c.y();
        QVERIFY(execute(move).Error.empty());
        QCOMPARE(execute(command("cursor_position")).Output,
                 QString("Maus @ (%1,%2)").arg(c.x()).arg(c.y()).toStdString());

        m_probe.clearLines();
        QCOMPARE(execute(command("mouse_down")).Output, std::string("Maustaste gedrückt: left"));
        move.X = c.x() + 30;
        move.Y = c.y() + 20;
        QVERIFY(execute(move).Error.empty());
        QCOMPARE(execute(command("mouse_up")).Output, std::string("Maustaste losgelassen: left"));
        QCOMPARE(m_probe.waitFor("press "), QString("press left %1 %2").arg(c.x()).arg(c.y()));
        QCOMPARE(m_probe.waitFor("release "), QString("release left %1 %2").arg(c.x() + 30).arg(c.y() + 20));

        m_probe.clearLines();
        DesktopCommand hold = command("hold_key");
        hold.Key = "shift";
        hold.DurationMs = 300;
        QElapsedTimer t;
        t.start();
        QCOMPARE(execute(hold).Output, std::string("Taste gehalten: shift (300 ms)"));
        QVERIFY(t.elapsed() >= 300);
        QVERIFY(!m_probe.waitFor("key 1000020 ").isEmpty());
        QVERIFY(!m_probe.waitFor("keyup 1000020").isEmpty());
        // Nothing stays down: a plain letter arrives without Shift.
        DesktopCommand a = command("key_press");
        a.Key = "a";
        QVERIFY(execute(a).Error.empty());
        QCOMPARE(m_probe.waitFor("key 41 ").section(' ', 2, 2).toInt(nullptr, 16) & int(Qt::ShiftModifier),
                 0);
    }

    // Zoom and scaled screenshots show the probe where it is; a click in the scaled picture's pixels
    // lands on the screen pixel that picture pixel shows.
    void zoomAndScaledScreenshot()
    {
        const QPoint c = centre();
        DesktopCommand zoom = command("zoom");
        zoom.X = c.x() - 5;
        zoom.Y = c.y() - 5;
        zoom.Width = 10;
        zoom.Height = 10;
        const DesktopResult z = execute(zoom);
        QCOMPARE(z.Output, QString("Ausschnitt 10x10 @ (%1,%2)").arg(c.x() - 5).arg(c.y() - 5).toStdString());
        QImage part;
        QVERIFY(part.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(z.Data)), "PNG"));
        QCOMPARE(part.size(), QSize(10, 10));
        QCOMPARE(part.pixel(5, 5), qRgba(0x33, 0x66, 0xcc, 255));

        const QSize screen = QGuiApplication::primaryScreen()->size();
        DesktopCommand shot = command("screenshot");
        shot.ScaleWidth = 1280;
        shot.ScaleHeight = 800;
        const DesktopResult s = execute(shot);
        QImage small;
        QVERIFY(small.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(s.Data)), "PNG"));
        const PictureSize pic = scaledPictureSize(screen.width(), screen.height(), 1280, 800);
        QCOMPARE(small.size(), QSize(pic.width, pic.height));
        const QPoint pc(screenToPicture(c.x(), screen.width(), pic.width),
                        screenToPicture(c.y(), screen.height(), pic.height));
        QCOMPARE(small.pixel(pc), qRgba(0x33, 0x66, 0xcc, 255));

        m_probe.clearLines();
        DesktopCommand click = command("click");
        click.X = pc.x();
        click.Y = pc.y();
        click.ScaleWidth = 1280;
        click.ScaleHeight = 800;
        QCOMPARE(execute(click).Output,
                 QString("left-Klick @ (%1,%2)").arg(pc.x()).arg(pc.y()).toStdString());
        QCOMPARE(m_probe.waitFor("press "), QString("press left %1 %2")
                                                .arg(pictureToScreen(pc.x(), screen.width(), pic.width))
                                                .arg(pictureToScreen(pc.y(), screen.height(), pic.height)));

        QVERIFY2(QString::fromStdString(execute(command("list_monitors")).Output)
                     .contains(
                         QString::fromUtf8("%1x%2 @ (0,0), primär").arg(screen.width()).arg(screen.height())),
                 execute(command("list_monitors")).Output.c_str());
    }

    // "system_info" describes this system as JSON: the X session and backend, /bin/sh, the keyboard
    // layouts the X server has, and the monitors of the X screen, as "list_monitors" names them.
    void systemInfoDescribesThisSystem()
    {
        QCOMPARE(QProcess::execute("setxkbmap", {"-layout", "de,us", "-variant", "nodeadkeys,"}), 0);
        const auto restore = qScopeGuard([] {
            QProcess::execute("setxkbmap", {"-layout", "us", "-variant", ""});
        });
        const DesktopResult res = execute(command("system_info"));
        QVERIFY2(res.Error.empty(), res.Error.c_str());
        QCOMPARE(res.Action, std::string("system_info"));
        const Json j = parseJson(res.Output);
        QVERIFY2(j.is_object(), res.Output.c_str());
        QCOMPARE(j["os"].get<std::string>(), std::string("linux"));
        QVERIFY(!j["os_name"].get<std::string>().empty());
        QCOMPARE(j["session"].get<std::string>(), std::string("x11"));
        QCOMPARE(j["backend"].get<std::string>(), std::string("xcb"));
        QCOMPARE(j["shell"].get<std::string>(), std::string("/bin/sh"));
        QCOMPARE(j["keyboard"].get<std::string>(), std::string("de(nodeadkeys),us"));

        const QSize screen = QGuiApplication::primaryScreen()->size();
        const Json& monitors = j["monitors"];
        QVERIFY2(monitors.is_array() && monitors.size() == 1, res.Output.c_str());
        const Json& m = monitors[0];
        QCOMPARE(m["x"].get<int>(), 0);
        QCOMPARE(m["y"].get<int>(), 0);
        QCOMPARE(m["width"].get<int>(), screen.width());
        QCOMPARE(m["height"].get<int>(), screen.height());
        QVERIFY(m["primary"].get<bool>());
        QCOMPARE(m["scale"].get<int>(), 100);
        QCOMPARE(QString::fromStdString(execute(command("list_monitors")).Output),
                 QString::fromUtf8("%1: %2x%3 @ (0,0), primär, Skalierung 100 %")
                     .arg(QString::fromStdString(m["name"].get<std::string>()))
                     .arg(screen.width())
                     .arg(screen.height()));
    }

    void clipboardWithAnotherProcess()
    {
        const QString text = QString::fromUtf8("Zwischenablage: Grüße 😀\tEnde");
        DesktopCommand set = command("clipboard_set");
        set.Text = text.toStdString();
        QCOMPARE(execute(set).Output, std::string("Zwischenablage gesetzt"));
        QCOMPARE(m_probe.ask("clip-get", "clip"), "clip " + QString::fromLatin1(text.toUtf8().toHex()));

        const QString other = QString::fromUtf8("vom Probe-Fenster – ß");
        QCOMPARE(m_probe.ask("clip-set " + other.toUtf8().toHex(), "clip-set-done"),
                 QString("clip-set-done"));
        DesktopResult got;
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString((got = execute(command("clipboard_get"))).Output),
                                  other, 15000);
        QVERIFY(got.Error.empty());

        QCOMPARE(m_probe.ask("clip-image", "clip-image-done"), QString("clip-image-done"));
        QTRY_VERIFY_WITH_TIMEOUT(execute(command("clipboard_get")).Output.empty(), 15000);
        QVERIFY(execute(command("clipboard_get")).Error.empty());

        DesktopCommand empty = command("clipboard_set");
        QCOMPARE(execute(empty).Output, std::string("Zwischenablage gesetzt"));
        QCOMPARE(m_probe.ask("clip-get", "clip"), QString("clip"));

        DesktopCommand nul = command("clipboard_set");
        nul.Text = std::string("a\0b", 3);
        QCOMPARE(execute(nul).Error, std::string("invalid argument"));
    }

    // The screenshot shows the probe's colour and no transparency; once its kept buffers are given
    // back (an idle program does), the next one is the same picture.
    void screenshotShowsTheProbe()
    {
        const DesktopResult res = execute(command("screenshot"));
        QVERIFY2(res.Error.empty(), res.Error.c_str());
        QVERIFY(res.Output.empty());
        QImage img;
        QVERIFY(img.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(res.Data)), "PNG"));
        QCOMPARE(img.size(), QGuiApplication::primaryScreen()->size() *
                                 QGuiApplication::primaryScreen()->devicePixelRatio());
        QCOMPARE(img.pixel(centre()), qRgba(0x33, 0x66, 0xcc, 255));
        const QImage rgba = img.convertToFormat(QImage::Format_RGBA8888);
        for (int y = 0; y < rgba.height(); ++y) {
            const uchar* row = rgba.constScanLine(y);
            for (int x = 0; x < rgba.width(); ++x)
                if (row[x * 4 + 3] != 255)
                    QFAIL(qPrintable(QString("alpha %1 at %2,%3").arg(row[x * 4 + 3]).arg(x).arg(y)));
        }

        desktopReleaseScreenshotBuffers(platform::nativeDesktopPlatform().screen);
        const DesktopResult again = execute(command("screenshot"));
        QVERIFY2(again.Error.empty(), again.Error.c_str());
        QImage next;
        QVERIFY(next.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(again.Data)), "PNG"));
        QCOMPARE(next, img);
    }

    void windowControl()
    {
        DesktopCommand move = command("move_window");
        move.Text = "QUORAX PROBE";
        move.X = 300.7;
        move.Y = 220;
        QCOMPARE(execute(move).Output, std::string("Fenster verschoben → (300,220)"));
        QTRY_COMPARE_WITH_TIMEOUT(m_probe.geometry().topLeft(), QPoint(300, 220), 15000);

        DesktopCommand resize = command("resize_window");
        resize.Text = "Quorax Probe";
        resize.Width = 640;
        resize.Height = 480;
        QCOMPARE(execute(resize).Output, std::string("Fenstergröße: 640x480"));
        QTRY_COMPARE_WITH_TIMEOUT(m_probe.geometry().size(), QSize(640, 480), 15000);
        QCOMPARE(m_probe.geometry().topLeft(), QPoint(300, 220));

        DesktopCommand minimize = command("minimize_window");
        minimize.Text = "Quorax Probe";
        QCOMPARE(execute(minimize).Output, std::string("Fenster minimiert"));
        QTRY_COMPARE_WITH_TIMEOUT(m_probe.state().section(' ', 0, 0), QString("1"), 15000);
        // Minimised windows stay in the list, so they can be found and brought back.
        QVERIFY(QString::fromStdString(execute(command("list_windows")).Output).contains(kTitle));

        DesktopCommand restore = command("restore_window");
        restore.Text = "Quorax Probe";
        QCOMPARE(execute(restore).Output, std::string("Fenster wiederhergestellt"));
        QTRY_COMPARE_WITH_TIMEOUT(m_probe.state(), QString("0 0 1"), 15000);

        DesktopCommand maximize = command("maximize_window");
        maximize.Text = "Quorax Probe";
        QCOMPARE(execute(maximize).Output, std::string("Fenster maximiert"));
        QTRY_COMPARE_WITH_TIMEOUT(m_probe.state().section(' ', 1, 1), QString("1"), 15000);

        // Without a title the active window is the target.
        QCOMPARE(execute(command("restore_window")).Output, std::string("Fenster wiederhergestellt"));
        QTRY_COMPARE_WITH_TIMEOUT(m_probe.state(), QString("0 0 1"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(m_probe.geometry().size(), QSize(640, 480), 15000);
    }

    void concurrentCommandsFinish()
    {
        focusProbe();
        m_probe.clearLines();
        DesktopCommand type = command("type_text");
        type.Text = "abcdefghij";
        DesktopCommand click = command("click");
        const QPoint at = centre();
        click.X = at.x();
        click.Y = at.y();
        auto a = std::async(std::launch::async, [&] { return DesktopExecute(type); });
        auto b = std::async(std::launch::async, [&] { return DesktopExecute(click); });
        QTRY_VERIFY_WITH_TIMEOUT(a.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready &&
                                     b.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready,
                                 10000);
        QVERIFY(a.get().Error.empty());
        QVERIFY(b.get().Error.empty());
        QVERIFY(!m_probe.waitFor("press ").isEmpty());
        QString typed;
        QTRY_COMPARE_WITH_TIMEOUT((typed += typedText(m_probe)).size(), 10, 15000);
    }

    // The development server's slash commands travel as desktop commands over the real WebSocket
    // link, the client carries them out here, and the results come back as the server's answer.
    void devServerDrivesTheDesktop()
    {
        QProcess server;
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(DEVSERVER_PROGRAM, {"--port", "0", "--api-key", "dev-key"});
        QVERIFY(server.waitForStarted());
        QVERIFY(server.waitForReadyRead(10000));
        const QString url = QString::fromUtf8(server.readLine()).trimmed().section(' ', -1);

        setTimeScaleForTesting(0.01); // shortens the server's scripted run and the input pauses
        TaskRunner tasks;
        WSClient client(test::configFor(url, "dev-key"));
        const auto endTasks = qScopeGuard([&] { tasks.shutdown(); });
        test::Recorder rec;
        rec.install(client);
        client.OnDesktopCommand = [&client, &tasks](DesktopCommand cmd) {
            runDesktopCommand(tasks, std::move(cmd),
                              [&client](DesktopResult r) { client.SendDesktopResult(r); });
        };
        client.ReadPlatformFacts = [] {
            return platform::readPlatformFacts(platform::nativeDesktopPlatform());
        };
        client.Start();
        QTRY_VERIFY_WITH_TIMEOUT(rec.messageCount() >= 1, 10000);
        // The server read the facts at registration and names the system in its greeting.
        QCOMPARE(QString::fromStdString(rec.events().messages[0].Message),
                 QString::fromUtf8("✓ Entwicklungsserver bereit (windows_desktop, %1, x11, /bin/sh)")
                     .arg(QString::fromStdString(
                         platform::readPlatformFacts(platform::nativeDesktopPlatform()).osName)));

        // The answer to one task: the highlighted fragments of its run.
        const auto ask = [&](const QString& task) {
            const std::size_t from = rec.messageCount();
            client.SendTask(task.toStdString());
            QString answer;
            QDeadlineTimer deadline(20000);
            for (;;) {
                const std::vector<WSMessage> m = rec.events().messages;
                bool finished = false;
                answer.clear();
                for (std::size_t i = from; i < m.size(); ++i) {
                    if (m[i].Type == "agent_event" && m[i].Event == "finished")
                        finished = true;
                    if (m[i].Type == "status" && m[i].Highlight && !m[i].Intermediate &&
                        !QString::fromStdString(m[i].Message).startsWith(QString::fromUtf8("⏳")))
                        answer += QString::fromStdString(m[i].Message);
                }
                if (finished || deadline.hasExpired())
                    return answer;
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            }
        };

        QCOMPARE(ask("/shell printf 'eins\\nzwei\\n\\n'; exit 3"),
                 QString::fromUtf8("„shell_exec“: eins\nzwei (Exit-Code 3)"));
        const QSize screen = QGuiApplication::primaryScreen()->size();
        QVERIFY(ask("/screenshot")
                    .startsWith(QString::fromUtf8("Screenshot erhalten: %1 × %2 Pixel")
                                    .arg(screen.width())
                                    .arg(screen.height())));
        QVERIFY(ask("/windows").contains(kTitle));

        focusProbe();
        m_probe.clearLines();
        const QPoint at = centre();
        QCOMPARE(ask(QString("/click %1 %2 right").arg(at.x()).arg(at.y())),
                 QString::fromUtf8("„click“: right-Klick @ (%1,%2)").arg(at.x()).arg(at.y()));
        QCOMPARE(m_probe.waitFor("press "), QString("press right %1 %2").arg(at.x()).arg(at.y()));
        const QString text = QString::fromUtf8("Grüße € 😀");
        QCOMPARE(ask("/type " + text), QString::fromUtf8("„type_text“: Text getippt: \"%1\"").arg(text));
        QString typed;
        QTRY_COMPARE_WITH_TIMEOUT(typed += typedText(m_probe), text, 15000);
        QCOMPARE(ask("/clip Über den Server"), QString::fromUtf8("„clipboard_set“: Zwischenablage gesetzt"));
        QCOMPARE(ask("/clip"), QString::fromUtf8("„clipboard_get“: Über den Server"));
        QCOMPARE(ask("/key Strg+Alt+Entf"),
                 QString::fromUtf8("„key_press“ ist fehlgeschlagen: unbekannte Taste: \"entf\""));

        // The actions beyond the specified set, through the same link.
        QCOMPARE(ask(QString("/move %1 %2").arg(at.x()).arg(at.y())),
                 QString::fromUtf8("„mouse_move“: Maus → (%1,%2)").arg(at.x()).arg(at.y()));
        QCOMPARE(ask("/cursor"),
                 QString::fromUtf8("„cursor_position“: Maus @ (%1,%2)").arg(at.x()).arg(at.y()));
        QVERIFY(ask("/monitors")
                    .contains(
                        QString::fromUtf8("%1x%2 @ (0,0), primär").arg(screen.width()).arg(screen.height())));
        QCOMPARE(ask("/wait 40"), QString::fromUtf8("„wait“: Gewartet: 40 ms"));
        const QString facts = ask("/system");
        QVERIFY2(facts.startsWith(QString::fromUtf8("„system_info“: {\"os\":\"linux\",")), qPrintable(facts));
        QVERIFY2(facts.endsWith(QString::fromUtf8(" (wie bei der Anmeldung)")), qPrintable(facts));
        m_probe.clearLines();
        QCOMPARE(ask("/mousedown right"), QString::fromUtf8("„mouse_down“: Maustaste gedrückt: right"));
        QCOMPARE(ask("/mouseup right"), QString::fromUtf8("„mouse_up“: Maustaste losgelassen: right"));
        QCOMPARE(m_probe.waitFor("release "), QString("release right %1 %2").arg(at.x()).arg(at.y()));
        QCOMPARE(ask("/holdkey ctrl+shift 100"),
                 QString::fromUtf8("„hold_key“: Taste gehalten: ctrl+shift (100 ms)"));
        QCOMPARE(ask(QString("/zoom %1 %2 8 6").arg(at.x()).arg(at.y())),
                 QString::fromUtf8("Screenshot erhalten: 8 × 6 Pixel, 0 KB Base64. Ausschnitt 8x6 @ (%1,%2)")
                     .arg(at.x())
                     .arg(at.y()));
        const PictureSize pic = scaledPictureSize(screen.width(), screen.height(), 1024, 768);
        QVERIFY(
            ask("/screenshot 1024 768")
                .startsWith(
                    QString::fromUtf8("Screenshot erhalten: %1 × %2 Pixel").arg(pic.width).arg(pic.height)));
        const QPoint pc(screenToPicture(at.x(), screen.width(), pic.width),
                        screenToPicture(at.y(), screen.height(), pic.height));
        m_probe.clearLines();
        QCOMPARE(ask(QString("/scaled 1024 768 /click %1 %2").arg(pc.x()).arg(pc.y())),
                 QString::fromUtf8("„click“: left-Klick @ (%1,%2)").arg(pc.x()).arg(pc.y()));
        QCOMPARE(m_probe.waitFor("press "), QString("press left %1 %2")
                                                .arg(pictureToScreen(pc.x(), screen.width(), pic.width))
                                                .arg(pictureToScreen(pc.y(), screen.height(), pic.height)));

        client.Stop();
        setTimeScaleForTesting(1);
        server.kill();
        server.waitForFinished();
    }

    void closeWindowLast()
    {
        DesktopCommand close = command("close_window");
        close.Text = "probe";
        QCOMPARE(execute(close).Output, ("Fenster geschlossen: " + kTitle).toStdString());
        QVERIFY(!m_probe.waitFor("closing").isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(m_probe.process().state(), QProcess::NotRunning, 15000);
        DesktopCommand again = command("focus_window");
        again.Text = kTitle.toStdString();
        QTRY_COMPARE_WITH_TIMEOUT(execute(again).Error, ("Fenster nicht gefunden: " + kTitle).toStdString(),
                                  5000);
    }
};

QTEST_MAIN(TstDesktopX11)
#include "tst_desktop_x11.moc"
