// The wlroots desktop backend against a real compositor: a headless sway started for the test, the
// probe window as a native Wayland client, grim and wl-clipboard as the reference tools.

#include "desktop/desktop.h"
#include "desktop/desktop_test_support.h"
#include "desktop/sway_compositor.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/desktop_wlroots.h"
#include "platform/linux/wayland_keymap.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtTest>

#include <xkbcommon/xkbcommon.h>

#include <memory>

using namespace quorax;
using namespace quorax::test;

namespace {

const QString kConfig = QStringLiteral("output HEADLESS-1 resolution 1280x800 position 0 0\n"
                                       "default_border none\n"
                                       "default_floating_border none\n"
                                       "for_window [app_id=\"desktop_probe\"] floating enable\n");

// The rectangle of the window of this title in sway's layout, as its tree tells it.
QRect findRect(const QJsonObject& node, const QString& title)
{
    if (node.value("name").toString() == title && node.value("type").toString().endsWith("con")) {
        const QJsonObject r = node.value("rect").toObject();
        return QRect(r.value("x").toInt(), r.value("y").toInt(), r.value("width").toInt(),
                     r.value("height").toInt());
    }
    for (const char* key : {"nodes", "floating_nodes"})
        for (const QJsonValue& child : node.value(key).toArray())
            if (QRect r = findRect(child.toObject(), title); r.isValid())
                return r;
    return {};
}

QImage frameImage(const platform::ScreenFrame& f)
{
    return QImage(f.pixels, f.width, f.height, static_cast<qsizetype>(f.stride), QImage::Format_RGB32).copy();
}

} // namespace

class TestDesktopWayland : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void chooseBackend_data();
    void chooseBackend();
    void keymapTypesEveryCharacter_data();
    void keymapTypesEveryCharacter();
    void keymapMakesRoomWhenFull();
    void screenshotEqualsGrim();
    void clicksAndWheelLand();
    void typesExactText();
    void windowsListActivateClose();
    void clipboardRoundTrip();
    void coordinatesOutsideEveryOutput();
    void compositorGoesAwayAndComesBack();
    void avatarSeeThrough();
    void twoOutputs();

private:
    DesktopResult run(DesktopCommand cmd)
    {
        platform::DesktopPlatform os{m_wl->input(), m_wl->screen(), m_wl->clipboard(), m_wl->windows(),
                                     m_shell};
        std::packaged_task<DesktopResult()> task([&os, cmd] { return DesktopExecute(cmd, os, nullptr); });
        std::future<DesktopResult> result = task.get_future();
        std::thread worker(std::move(task));
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        worker.join();
        return result.get();
    }
    // Starts a probe window of this title and colour; its place in the layout.
    QRect startProbe(Probe& probe, const QString& title, const QString& color, QRect asked)
    {
        probe.process().setProcessEnvironment(m_sway->clientEnvironment());
        if (!probe.start(title, color, asked))
            return {};
        // The probe says "ready" before sway has mapped its window: placed again until it is there.
        QRect r;
        for (int i = 0; i < 200 && r != asked; ++i) {
            m_sway->swaymsg({QString("[title=\"%1\"]").arg(title), "move", "position",
                             QString::number(asked.x()), QString::number(asked.y()), ",", "resize", "set",
                             QString::number(asked.width()), QString::number(asked.height())});
            r = findRect(QJsonDocument::fromJson(m_sway->swaymsg({"-t", "get_tree"})).object(), title);
            QTest::qWait(10);
        }
        // sway applies the new place once the window has drawn at its new size; pointer events
        // before that go to where it was.
        for (int i = 0; i < 200 && probe.geometry().size() != asked.size(); ++i)
            QTest::qWait(10);
        QTest::qWait(200);
        return r;
    }
    void restartCompositor(const QString& config, int outputs)
    {
        m_wl.reset();
        m_sway = std::make_unique<SwayCompositor>();
        QVERIFY2(m_sway->start(config, outputs), "headless sway did not start");
        m_wl = std::make_unique<platform::WlrootsDesktop>(m_sway->socket().toStdString());
        // Connected before any window opens, as on a desktop whose seat has a keyboard and a pointer.
        QVERIFY(!m_wl->screen().monitors().empty());
    }

    std::unique_ptr<SwayCompositor> m_sway;
    std::unique_ptr<platform::WlrootsDesktop> m_wl;
    platform::PosixShell m_shell;
};

void TestDesktopWayland::initTestCase()
{
    for (const char* tool : {"sway", "grim", "wl-paste", "wl-copy", "swaymsg"})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
    restartCompositor(kConfig, 1);
}

void TestDesktopWayland::cleanupTestCase()
{
    m_wl.reset();
    m_sway.reset();
}

void TestDesktopWayland::chooseBackend_data()
{
    QTest::addColumn<QString>("override");
    QTest::addColumn<QString>("session");
    QTest::addColumn<int>("offers"); // 0: compositor unreachable, 1: plain, 2: wlroots protocols
    QTest::addColumn<QString>("backend");
    QTest::newRow("x11 session") << ""
                                 << "x11" << 0 << "x11";
    QTest::newRow("sway") << ""
                          << "wayland" << 2 << "wlroots";
    QTest::newRow("gnome") << ""
                           << "wayland" << 1 << "portal";
    QTest::newRow("unreachable") << ""
                                 << "wayland" << 0 << "portal";
    QTest::newRow("override x11 on sway") << "x11"
                                          << "wayland" << 2 << "x11";
    QTest::newRow("override wlroots") << "wlroots"
                                      << "x11" << 0 << "wlroots";
    QTest::newRow("override portal") << "portal"
                                     << "wayland" << 2 << "portal";
    QTest::newRow("unknown override") << "gdi"
                                      << "wayland" << 2 << "wlroots";
}

void TestDesktopWayland::chooseBackend()
{
    QFETCH(QString, override);
    QFETCH(QString, session);
    QFETCH(int, offers);
    QFETCH(QString, backend);
    std::vector<std::string> interfaces{"wl_seat", "wl_output", "wl_shm"};
    if (offers == 2)
        interfaces.insert(interfaces.end(), {"zwlr_screencopy_manager_v1", "zwlr_virtual_pointer_manager_v1",
                                             "zwp_virtual_keyboard_manager_v1"});
    const platform::DesktopBackendChoice c = platform::chooseDesktopBackend(
        override.toStdString(), session.toStdString(), offers == 0 ? nullptr : &interfaces);
    QCOMPARE(QString::fromStdString(c.backend), backend);
    QVERIFY(!c.reason.empty());
    if (override == "gdi")
        QVERIFY(QString::fromStdString(c.reason).contains("gdi"));
}

void TestDesktopWayland::keymapTypesEveryCharacter_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("german") << QString::fromUtf8("Grüße aus Köln – 10 €");
    QTest::newRow("capitals") << QString::fromUtf8("ÄÖÜ ABC xyz");
    QTest::newRow("emoji") << QString::fromUtf8("😀🎉");
    QTest::newRow("punctuation") << QString::fromUtf8("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
}

void TestDesktopWayland::keymapTypesEveryCharacter()
{
    QFETCH(QString, text);
    platform::VirtualKeymap keymap;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted; // keysym, evdev code
    for (char32_t c : text.toUcs4()) {
        const std::uint32_t ks = xkb_utf32_to_keysym(c);
        wanted.emplace_back(ks, keymap.codeForKeysym(ks));
    }
    QVERIFY(keymap.changed());
    const std::string source = keymap.text();
    QVERIFY(!keymap.changed());
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    QVERIFY(ctx);
    xkb_context_include_path_append_default(ctx);
    xkb_keymap* km = xkb_keymap_new_from_string(ctx, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
    QVERIFY2(km, source.c_str());
    for (const auto& [ks, code] : wanted) {
        const xkb_keysym_t* syms = nullptr;
        QCOMPARE(xkb_keymap_key_get_syms_by_level(km, code + 8, 0, 0, &syms), 1);
        QCOMPARE(syms[0], ks);
    }
    // The named keys keep their codes, and Control is a modifier.
    xkb_state* state = xkb_state_new(km);
    xkb_state_update_key(state, keymap.keyCode(platform::Key::Control) + 8, XKB_KEY_DOWN);
    QVERIFY(xkb_state_mod_name_is_active(state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0);
    xkb_state_unref(state);
    xkb_keymap_unref(km);
    xkb_context_unref(ctx);
}

void TestDesktopWayland::keymapMakesRoomWhenFull()
{
    platform::VirtualKeymap keymap;
    std::uint32_t last = 0;
    for (std::uint32_t cp = 0x4e00; cp < 0x4e00 + 400; ++cp) { // more CJK characters than spare keys
        last = keymap.codeForKeysym(xkb_utf32_to_keysym(cp));
        QVERIFY(last + 8 <= 255);
    }
    const std::string source = keymap.text();
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* km = xkb_keymap_new_from_string(ctx, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
    QVERIFY(km);
    const xkb_keysym_t* syms = nullptr;
    QCOMPARE(xkb_keymap_key_get_syms_by_level(km, last + 8, 0, 0, &syms), 1);
    QCOMPARE(syms[0], xkb_utf32_to_keysym(0x4e00 + 399));
    QCOMPARE(keymap.codeForKeysym(XKB_KEY_a), keymap.keyCode(platform::letterKey('a')));
    xkb_keymap_unref(km);
    xkb_context_unref(ctx);
}

void TestDesktopWayland::screenshotEqualsGrim()
{
    Probe probe;
    const QRect r = startProbe(probe, "Wayland Probe Bild", "#1e90ff", QRect(200, 150, 320, 240));
    QCOMPARE(r, QRect(200, 150, 320, 240));

    QTemporaryDir dir;
    QProcess grim;
    grim.setProcessEnvironment(m_sway->clientEnvironment());
    grim.start("grim", {"-t", "ppm", dir.filePath("grim.ppm")});
    QVERIFY(grim.waitForFinished(10000));
    QCOMPARE(grim.exitCode(), 0);
    const QImage reference = QImage(dir.filePath("grim.ppm")).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(reference.size(), QSize(1280, 800));

    platform::ScreenFrame frame;
    QVERIFY(!m_wl->screen().capture(frame));
    const QImage ours = frameImage(frame);
    QCOMPARE(ours.size(), reference.size());
    QCOMPARE(ours, reference);
    QCOMPARE(ours.pixel(300, 250), qRgb(0x1e, 0x90, 0xff));

    // The whole path: the screenshot action's PNG, and a scaled one.
    const DesktopResult shot = run(command("screenshot"));
    QVERIFY2(shot.Error.empty(), shot.Error.c_str());
    const QImage png = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(shot.Data)))
                           .convertToFormat(QImage::Format_RGB32);
    QCOMPARE(png, reference);
    // Its kept buffers given back (an idle program does), the next one is the same picture.
    desktopReleaseScreenshotBuffers(m_wl->screen());
    QVERIFY(!m_wl->screen().capture(frame));
    QCOMPARE(frameImage(frame), reference);
    DesktopCommand scaled = command("screenshot");
    scaled.ScaleWidth = 640;
    scaled.ScaleHeight = 400;
    const DesktopResult small = run(scaled);
    QVERIFY2(small.Error.empty(), small.Error.c_str());
    QCOMPARE(QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(small.Data))).size(),
             QSize(640, 400));
}

void TestDesktopWayland::clicksAndWheelLand()
{
    Probe probe;
    const QRect r = startProbe(probe, "Wayland Probe Maus", "#ffffff", QRect(100, 100, 400, 300));
    QVERIFY(r.isValid());
    struct Case
    {
        const char* action;
        int x, y;
        const char* expected;
    };
    for (const Case& c : {Case{"click", 150, 130, "press left"}, Case{"right_click", 420, 380, "press right"},
                          Case{"middle_click", 101, 399, "press middle"}}) {
        probe.clearLines();
        DesktopCommand cmd = command(c.action);
        cmd.X = c.x;
        cmd.Y = c.y;
        const DesktopResult res = run(cmd);
        QVERIFY2(res.Error.empty(), res.Error.c_str());
        const QStringList press = probe.waitFor(c.expected).split(' ');
        QVERIFY2(press.size() == 4, c.action);
        // The probe tells window-local points on Wayland: the window's corner is its origin.
        QCOMPARE(QPoint(press[2].toInt(), press[3].toInt()), QPoint(c.x, c.y) - r.topLeft());
        QVERIFY(!probe.waitFor("release").isEmpty());
        const DesktopResult at = run(command("cursor_position"));
        QCOMPARE(QString::fromStdString(at.Output), QString("Maus @ (%1,%2)").arg(c.x).arg(c.y));
    }
    // Scrolling up three notches: Qt's angle delta is 120 per notch, positive upwards.
    probe.clearLines();
    DesktopCommand scroll = command("scroll");
    scroll.X = 300;
    scroll.Y = 250;
    scroll.Amount = 3;
    scroll.Direction = "up";
    QVERIFY(run(scroll).Error.empty());
    int total = 0;
    for (QString line = probe.waitFor("wheel "); !line.isEmpty(); line = probe.waitFor("wheel ", 300))
        total += line.section(' ', 2, 2).toInt();
    QCOMPARE(total, 360);
}

void TestDesktopWayland::typesExactText()
{
    Probe probe;
    const QRect r = startProbe(probe, "Wayland Probe Tasten", "#ffffff", QRect(100, 100, 400, 300));
    QVERIFY(r.isValid());
    DesktopCommand click = command("click");
    click.X = 200;
    click.Y = 200;
    QVERIFY(run(click).Error.empty());
    QVERIFY(!probe.waitFor("release").isEmpty());
    probe.clearLines();

    const QString text = QString::fromUtf8("Grüße aus Köln – 10 € 😀 ß\tEnde");
    DesktopCommand type = command("type_text");
    type.Text = text.toStdString();
    const DesktopResult res = run(type);
    QVERIFY2(res.Error.empty(), res.Error.c_str());
    QString typed;
    QTRY_COMPARE_WITH_TIMEOUT(typed += typedText(probe), text, 10000);

    // A key combination arrives with its modifier.
    probe.clearLines();
    DesktopCommand combo = command("key_press");
    combo.Key = "ctrl+shift+a";
    QVERIFY(run(combo).Error.empty());
    const QStringList key = probe.waitFor("key 41 ").split(' ');
    QVERIFY(key.size() == 4);
    QCOMPARE(key[2].toInt(nullptr, 16) & (Qt::ControlModifier | Qt::ShiftModifier),
             int(Qt::ControlModifier | Qt::ShiftModifier));
}

void TestDesktopWayland::windowsListActivateClose()
{
    Probe one, two;
    QVERIFY(startProbe(one, "Wayland Probe Eins", "#ff0000", QRect(50, 50, 300, 200)).isValid());
    QVERIFY(startProbe(two, "Wayland Probe Zwei", "#00ff00", QRect(500, 300, 300, 200)).isValid());

    const DesktopResult list = run(command("list_windows"));
    QVERIFY2(list.Error.empty(), list.Error.c_str());
    QVERIFY(QString::fromStdString(list.Output).contains("Wayland Probe Eins"));
    QVERIFY(QString::fromStdString(list.Output).contains("Wayland Probe Zwei"));

    DesktopCommand focus = command("focus_window");
    focus.Text = "probe eins";
    const DesktopResult focused = run(focus);
    QVERIFY2(focused.Error.empty(), focused.Error.c_str());
    QTRY_COMPARE(one.state().section(' ', 2, 2), QString("1"));
    const DesktopResult active = run(command("get_active_window"));
    QVERIFY(QString::fromStdString(active.Output).contains("Titel: Wayland Probe Eins"));
    QVERIFY(QString::fromStdString(active.Output).contains("Klasse: desktop_probe"));

    DesktopCommand move = command("move_window");
    move.Text = "Probe Eins";
    move.X = 10;
    move.Y = 10;
    const DesktopResult moved = run(move);
    QVERIFY(QString::fromStdString(moved.Error).contains("zwlr_foreign_toplevel_manager_v1"));

    DesktopCommand max = command("maximize_window");
    max.Text = "Probe Zwei";
    QVERIFY(run(max).Error.empty());

    DesktopCommand close = command("close_window");
    close.Text = "Probe Zwei";
    const DesktopResult closed = run(close);
    QVERIFY2(closed.Error.empty(), closed.Error.c_str());
    QVERIFY(!two.waitFor("closing").isEmpty());
    QTRY_VERIFY(!QString::fromStdString(run(command("list_windows")).Output).contains("Probe Zwei"));
}

void TestDesktopWayland::clipboardRoundTrip()
{
    const QString text = QString::fromUtf8("Grüße 😀\nzweite Zeile");
    DesktopCommand set = command("clipboard_set");
    set.Text = text.toStdString();
    const DesktopResult res = run(set);
    QVERIFY2(res.Error.empty(), res.Error.c_str());
    // Another program reads it, with no window of ours on the screen.
    QProcess paste;
    paste.setProcessEnvironment(m_sway->clientEnvironment());
    paste.start("wl-paste", {"--no-newline"});
    QVERIFY(paste.waitForFinished(10000));
    QCOMPARE(QString::fromUtf8(paste.readAllStandardOutput()), text);
    QCOMPARE(QString::fromStdString(run(command("clipboard_get")).Output), text);

    // What another program puts there is read back.
    QProcess copy;
    copy.setProcessEnvironment(m_sway->clientEnvironment());
    copy.start("wl-copy", {"von außen – 5 €"});
    QVERIFY(copy.waitForFinished(10000));
    QTRY_COMPARE(QString::fromStdString(run(command("clipboard_get")).Output),
                 QString::fromUtf8("von außen – 5 €"));
}

void TestDesktopWayland::coordinatesOutsideEveryOutput()
{
    const Error err = m_wl->input().setCursorPos(1300, 100);
    QVERIFY(err);
    QVERIFY(QString::fromStdString(err.text()).contains("1300"));
    QVERIFY(!m_wl->input().setCursorPos(1279, 799));
    // Text with a NUL types what precedes it and stops there, or refuses; it never hangs.
    DesktopCommand type = command("type_text");
    type.Text = std::string("a\0b", 3);
    run(type);
    QVERIFY(!m_wl->input().setCursorPos(10, 10));
}

void TestDesktopWayland::compositorGoesAwayAndComesBack()
{
    platform::ScreenFrame frame;
    QVERIFY(!m_wl->screen().capture(frame));
    m_sway->stop();
    const DesktopResult gone = run(command("screenshot"));
    QVERIFY(!gone.Error.empty());
    QVERIFY(QString::fromStdString(gone.Error).contains("Wayland"));
    QVERIFY(!run(command("clipboard_get")).Error.empty());
    QVERIFY(m_wl->input().setCursorPos(5, 5));

    // A compositor at a new socket: a fresh backend reaches it; the old one keeps failing cleanly.
    auto old = std::move(m_wl);
    restartCompositor(kConfig, 1);
    QVERIFY(!m_wl->screen().capture(frame));
    QCOMPARE(frame.width, 1280);
    QVERIFY(old->screen().capture(frame));
}

void TestDesktopWayland::avatarSeeThrough()
{
    // A probe window, and the avatar (260 × 260, the helmet in its middle) over its top-left part.
    Probe below;
    const QRect r = startProbe(below, "Wayland Probe Unten", "#20c020", QRect(100, 100, 500, 400));
    QVERIFY(r.isValid());
    QProcess avatar;
    avatar.setProcessEnvironment(m_sway->clientEnvironment());
    avatar.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    avatar.start(AVATAR_PROGRAM, {});
    QVERIFY(avatar.waitForReadyRead(10000));
    const auto cleanup = qScopeGuard([&] {
        avatar.kill();
        avatar.waitForFinished(3000);
    });
    QRect a;
    for (int i = 0; i < 200 && a != QRect(150, 150, 260, 260); ++i) {
        m_sway->swaymsg(
            {"[title=\"^Quorax$\"]", "floating", "enable", ",", "move", "position", "150", "150"});
        a = findRect(QJsonDocument::fromJson(m_sway->swaymsg({"-t", "get_tree"})).object(), "Quorax");
        QTest::qWait(10);
    }
    QCOMPARE(a, QRect(150, 150, 260, 260));
    QTest::qWait(500);

    // The corner shows the probe's green, the middle shows the helmet.
    platform::ScreenFrame frame;
    QVERIFY(!m_wl->screen().capture(frame));
    const QImage shot = frameImage(frame);
    QCOMPARE(shot.pixel(155, 155), qRgb(0x20, 0xc0, 0x20));
    QVERIFY(shot.pixel(280, 280) != qRgb(0x20, 0xc0, 0x20));

    // Where the avatar takes input is its input region, set through Qt (checked in tst_avatar for
    // X11). sway gives a floating window the clicks in its whole box whatever its input region, so
    // clicks through the corner are not checked here.
}

void TestDesktopWayland::twoOutputs()
{
    restartCompositor(QStringLiteral("output HEADLESS-1 resolution 1280x800 position 0 0\n"
                                     "output HEADLESS-2 resolution 800x600 position 1280 0\n") +
                          "default_border none\ndefault_floating_border none\n",
                      2);
    const std::vector<platform::MonitorInfo> monitors = m_wl->screen().monitors();
    QCOMPARE(monitors.size(), std::size_t(2));
    QCOMPARE(monitors[0], (platform::MonitorInfo{"HEADLESS-1", 0, 0, 1280, 800, true, 100}));
    QCOMPARE(monitors[1], (platform::MonitorInfo{"HEADLESS-2", 1280, 0, 800, 600, false, 100}));
    QVERIFY(!m_wl->input().setCursorPos(1500, 300)); // on the second output
    QVERIFY(m_wl->input().setCursorPos(1500, 700));  // below it: on no output
    platform::ScreenFrame frame;
    QVERIFY(!m_wl->screen().capture(frame));
    QCOMPARE(QSize(frame.width, frame.height), QSize(1280, 800)); // the output at the origin
}

QTEST_MAIN(TestDesktopWayland)
#include "tst_desktop_wayland.moc"
