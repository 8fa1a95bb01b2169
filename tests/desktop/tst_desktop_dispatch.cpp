#include "core/json_reader.h"
#include "core/text.h"
#include "desktop/actions.h"
#include "desktop/activity_log.h"
#include "desktop/desktop.h"
#include "net/ws_messages.h"
#include "platform/fake/fake_desktop.h"
#include "platform/linux/pixel_format.h"
#include "platform/linux/screen_layout.h"

#include <QImage>
#include <QtTest>

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

using namespace quorax;
using platform::FakeDesktop;
using platform::FakeWindow;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<quorax::platform::RawMonitor>)

namespace {

// A command written as JSON with single quotes, as the server would send it.
DesktopCommand commandFrom(const char* json)
{
    std::string text = json;
    std::replace(text.begin(), text.end(), '\'', '"');
    std::optional<WSMessage> msg = decodeWSMessage(text);
    if (!msg)
        qFatal("bad test command: %s", json);
    return msg->Command;
}

QStringList toList(const std::vector<std::string>& v)
{
    QStringList out;
    for (const std::string& s : v)
        out << QString::fromStdString(s);
    return out;
}

// Windows front to back: an editor, a hidden window, an untitled one, a second editor, a browser.
void addWindows(FakeDesktop& fake)
{
    fake.windows = {
        {101, "Editor - a.txt", "gedit", true, {10, 20, 810, 620}},
        {102, "Versteckt", "x", false, {}},
        {103, "", "x", true, {}},
        {104, "editor - b.txt", "kate", true, {}},
        {105, "Quorax – Chat\tmit Tab", "quorax", true, {}},
    };
}

} // namespace

class TstDesktopDispatch : public QObject
{
    Q_OBJECT

private slots:
    // Every action with its fields, the calls it makes and the result it gives.
    void dispatcher_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("calls");

        const QString click = "send(down:left up:left)";
        QTest::newRow("unknown capitalised") << "{'action':'Click','x':1,'y':2}"
                                             << ""
                                             << "unbekannte Aktion: Click" << QStringList{};
        QTest::newRow("unknown empty") << "{'action':''}"
                                       << ""
                                       << "unbekannte Aktion: " << QStringList{};
        QTest::newRow("click truncates") << "{'action':'click','x':99.9,'y':10.2}"
                                         << "left-Klick @ (99,10)"
                                         << "" << QStringList{"cursor(99,10)", "pause(30)", click};
        QTest::newRow("click negative half") << "{'action':'mouse_click','x':-0.5,'y':-1.7}"
                                             << "left-Klick @ (0,-1)"
                                             << "" << QStringList{"cursor(0,-1)", "pause(30)", click};
        QTest::newRow("click Right") << "{'action':'click','x':99.9,'y':10.2,'button':'Right'}"
                                     << "Right-Klick @ (99,10)"
                                     << ""
                                     << QStringList{"cursor(99,10)", "pause(30)",
                                                    "send(down:right up:right)"};
        QTest::newRow("double click") << "{'action':'double_click','x':5,'y':6,'button':'middle'}"
                                      << "Doppelklick @ (5,6)"
                                      << "" << QStringList{"cursor(5,6)",
                                                           "pause(30)",
                                                           "send(down:middle up:middle)",
                                                           "pause(50)",
                                                           "send(down:middle up:middle)",
                                                           "pause(50)"};
        QTest::newRow("triple ignores button")
            << "{'action':'triple_click','x':1,'y':1,'button':'right'}"
            << "Dreifachklick @ (1,1)"
            << "" << QStringList{"cursor(1,1)", "pause(30)", click, "pause(50)",
                                 click,         "pause(50)", click, "pause(50)"};
        QTest::newRow("right click") << "{'action':'right_click','x':3,'y':4}"
                                     << "Rechtsklick @ (3,4)"
                                     << ""
                                     << QStringList{"cursor(3,4)", "pause(30)", "send(down:right up:right)"};
        QTest::newRow("middle click")
            << "{'action':'middle_click','x':3,'y':4}"
            << "Mittelklick @ (3,4)"
            << "" << QStringList{"cursor(3,4)", "pause(30)", "send(down:middle up:middle)"};
        QTest::newRow("move") << "{'action':'move_mouse','x':7.99,'y':8}"
                              << "Maus → (7,8)"
                              << "" << QStringList{"cursor(7,8)"};
        QTest::newRow("move fails") << "{'action':'mouse_move','x':666,'y':1}"
                                    << ""
                                    << "SetCursorPos(666,1) fehlgeschlagen" << QStringList{"cursor(666,1)"};
        QTest::newRow("click fails before clicking")
            << "{'action':'click','x':666,'y':1}"
            << ""
            << "SetCursorPos(666,1) fehlgeschlagen" << QStringList{"cursor(666,1)"};
        QTest::newRow("scroll defaults amount 0") << "{'action':'scroll','x':10,'y':20,'amount':0}"
                                                  << "Scroll down ×3 @ (10,20)"
                                                  << "" << QStringList{"cursor(10,20)", "send(wheel:-3)"};
        QTest::newRow("scroll defaults amount -2") << "{'action':'scroll','x':10,'y':20,'amount':-2}"
                                                   << "Scroll down ×3 @ (10,20)"
                                                   << "" << QStringList{"cursor(10,20)", "send(wheel:-3)"};
        QTest::newRow("scroll UP") << "{'action':'scroll','x':1,'y':2,'amount':2,'direction':'UP'}"
                                   << "Scroll UP ×2 @ (1,2)"
                                   << "" << QStringList{"cursor(1,2)", "send(wheel:2)"};
        QTest::newRow("scroll left") << "{'action':'scroll','direction':'left','amount':1}"
                                     << "Scroll left ×1 @ (0,0)"
                                     << "" << QStringList{"cursor(0,0)", "send(hwheel:-1)"};
        QTest::newRow("scroll right") << "{'action':'scroll','direction':'Right','amount':1}"
                                      << "Scroll Right ×1 @ (0,0)"
                                      << "" << QStringList{"cursor(0,0)", "send(hwheel:1)"};
        QTest::newRow("scroll sideways") << "{'action':'scroll','direction':'sideways','amount':1}"
                                         << "Scroll sideways ×1 @ (0,0)"
                                         << "" << QStringList{"cursor(0,0)", "send(wheel:-1)"};
        QTest::newRow("scroll huge saturates") << "{'action':'scroll','amount':9000000000000}"
                                               << "Scroll down ×9000000000000 @ (0,0)"
                                               << "" << QStringList{"cursor(0,0)", "send(wheel:-17895697)"};
        QTest::newRow("key combo") << "{'action':'key_press','key':'Ctrl+C'}"
                                   << "Taste: Ctrl+C"
                                   << ""
                                   << QStringList{"send(keydown:ctrl keydown:c "
                                                  "keyup:c keyup:ctrl)"};
        QTest::newRow("key unknown") << "{'action':'key_press','key':'Strg+Alt+Entf'}"
                                     << ""
                                     << "unbekannte Taste: \"entf\"" << QStringList{};
        QTest::newRow("type") << "{'action':'type_text','text':'a\\n'}"
                              << "Text getippt: \"a\\n\""
                              << ""
                              << QStringList{"send(char:U+0061)", "pause(10)", "send(char:U+000A)",
                                             "pause(10)"};
        QTest::newRow("type empty") << "{'action':'type_text'}"
                                    << "Text getippt: \"\""
                                    << "" << QStringList{};
        QTest::newRow("clipboard get") << "{'action':'clipboard_get'}"
                                       << "vorher"
                                       << "" << QStringList{"clipboardGet()"};
        QTest::newRow("clipboard set") << "{'action':'clipboard_set','text':'neu'}"
                                       << "Zwischenablage gesetzt"
                                       << "" << QStringList{"clipboardSet(neu)"};
        QTest::newRow("clipboard set empty") << "{'action':'clipboard_set'}"
                                             << "Zwischenablage gesetzt"
                                             << "" << QStringList{"clipboardSet()"};
        QTest::newRow("clipboard set NUL") << "{'action':'clipboard_set','text':'a\\u0000b'}"
                                           << ""
                                           << "invalid argument" << QStringList{};
        QTest::newRow("open_app alias trimmed") << "{'action':'open_app','text':'  Excel '}"
                                                << "Gestartet: localc"
                                                << "" << QStringList{"open(localc)"};
        QTest::newRow("open_app alias falls to cmd")
            << "{'action':'open_app','text':'   ','cmd':'Taschenrechner'}"
            << "Gestartet: galculator"
            << "" << QStringList{"open(galculator)"};
        QTest::newRow("open_app alias none installed") << "{'action':'open_app','text':'outlook'}"
                                                       << "Gestartet: thunderbird"
                                                       << "" << QStringList{"open(thunderbird)"};
        QTest::newRow("open_app no alias keeps letters")
            << "{'action':'open_app','text':' /tmp/Bericht.PDF '}"
            << "Gestartet: /tmp/Bericht.PDF"
            << "" << QStringList{"open(/tmp/Bericht.PDF)"};
        QTest::newRow("open_app nothing") << "{'action':'open_app','text':' ','cmd':'\\t'}"
                                          << ""
                                          << "kein Programmname angegeben" << QStringList{};
        QTest::newRow("open_app fails")
            << "{'action':'open_app','text':'nichtda'}"
            << ""
            << "xdg-open fehlgeschlagen (code 2) für: nichtda" << QStringList{"open(nichtda)"};
        QTest::newRow("open_url plain") << "{'action':'open_url','url':'example.org'}"
                                        << "Browser geöffnet: https://example.org"
                                        << "" << QStringList{"open(https://example.org)"};
        QTest::newRow("open_url capital scheme") << "{'action':'open_url','url':'HTTP://example.org'}"
                                                 << "Browser geöffnet: https://HTTP://example.org"
                                                 << "" << QStringList{"open(https://HTTP://example.org)"};
        QTest::newRow("open_url http kept") << "{'action':'open_url','url':'http://a.b'}"
                                            << "Browser geöffnet: http://a.b"
                                            << "" << QStringList{"open(http://a.b)"};
        QTest::newRow("open_url from text untrimmed") << "{'action':'open_url','text':' a.b'}"
                                                      << "Browser geöffnet: https:// a.b"
                                                      << "" << QStringList{"open(https:// a.b)"};
        QTest::newRow("open_url nothing") << "{'action':'open_url'}"
                                          << ""
                                          << "keine URL angegeben" << QStringList{};
        QTest::newRow("list windows")
            << "{'action':'list_windows'}"
            << "101\tEditor - a.txt\n104\teditor - b.txt\n105\tQuorax – Chat\tmit Tab"
            << "" << QStringList{};
        QTest::newRow("active window") << "{'action':'get_active_window'}"
                                       << "Handle: 101\nTitel: Editor - a.txt\nKlasse: gedit\n"
                                          "Position: 10,20  Größe: 800x600"
                                       << "" << QStringList{};
        QTest::newRow("focus by WindowID") << "{'action':'focus_window','window_id':'EDITOR'}"
                                           << "Fenster fokussiert: Editor - a.txt"
                                           << "" << QStringList{"state(101,normal)", "setForeground(101)"};
        QTest::newRow("focus Text wins") << "{'action':'focus_window','text':'B.TXT','window_id':'a.txt'}"
                                         << "Fenster fokussiert: editor - b.txt"
                                         << "" << QStringList{"state(104,normal)", "setForeground(104)"};
        QTest::newRow("focus tab in title") << "{'action':'focus_window','text':'chat\\tmit'}"
                                            << "Fenster fokussiert: Quorax – Chat\tmit Tab"
                                            << "" << QStringList{"state(105,normal)", "setForeground(105)"};
        QTest::newRow("focus handle number is no title") << "{'action':'focus_window','text':'101'}"
                                                         << ""
                                                         << "Fenster nicht gefunden: 101" << QStringList{};
        QTest::newRow("focus hidden not found") << "{'action':'focus_window','text':'Versteckt'}"
                                                << ""
                                                << "Fenster nicht gefunden: Versteckt" << QStringList{};
        QTest::newRow("focus nothing") << "{'action':'focus_window'}"
                                       << ""
                                       << "kein Fenstername (text) angegeben" << QStringList{};
        QTest::newRow("close by title") << "{'action':'close_window','text':'b.txt'}"
                                        << "Fenster geschlossen: editor - b.txt"
                                        << "" << QStringList{"postClose(104)"};
        QTest::newRow("close foreground") << "{'action':'close_window'}"
                                          << "Fenster geschlossen: Editor - a.txt"
                                          << "" << QStringList{"postClose(101)"};
        QTest::newRow("close not found") << "{'action':'close_window','text':' nix '}"
                                         << ""
                                         << "Fenster nicht gefunden:  nix " << QStringList{};
        QTest::newRow("move blanks takes first") << "{'action':'move_window','text':'   ','x':-5.5,'y':7.9}"
                                                 << "Fenster verschoben → (-5,7)"
                                                 << "" << QStringList{"move(101,-5,7)"};
        QTest::newRow("resize") << "{'action':'resize_window','text':'b.txt','width':800,'height':600}"
                                << "Fenstergröße: 800x600"
                                << "" << QStringList{"resize(104,800,600)"};
        QTest::newRow("resize negative passes") << "{'action':'resize_window','width':-1,'height':-2}"
                                                << "Fenstergröße: -1x-2"
                                                << "" << QStringList{"resize(101,-1,-2)"};
        QTest::newRow("resize size checked first")
            << "{'action':'resize_window','text':'nix','width':800}"
            << ""
            << "width und height müssen angegeben werden" << QStringList{};
        QTest::newRow("minimize") << "{'action':'minimize_window','text':'a.txt'}"
                                  << "Fenster minimiert"
                                  << "" << QStringList{"state(101,minimized)"};
        QTest::newRow("maximize") << "{'action':'maximize_window'}"
                                  << "Fenster maximiert"
                                  << "" << QStringList{"state(101,maximized)"};
        QTest::newRow("restore") << "{'action':'restore_window','text':'b.txt'}"
                                 << "Fenster wiederhergestellt"
                                 << "" << QStringList{"state(104,normal)"};

        // A NUL would cut the command short at the system's boundary: nothing runs.
        const QString nul = QString::fromUtf8("ungültiges Zeichen (NUL) im Befehl");
        QTest::newRow("shell_exec NUL") << "{'action':'shell_exec','cmd':'echo ok\\u0000; rm -rf x'}"
                                        << "" << nul << QStringList{};
        QTest::newRow("open_app NUL") << "{'action':'open_app','text':' calc\\u0000 --evil'}"
                                      << "" << nul << QStringList{};
        QTest::newRow("open_app cmd NUL") << "{'action':'open_app','cmd':'calc\\u0000x'}"
                                          << "" << nul << QStringList{};
        QTest::newRow("open_url NUL") << "{'action':'open_url','url':'example.org\\u0000evil'}"
                                      << "" << nul << QStringList{};
        QTest::newRow("open_url text NUL") << "{'action':'open_url','text':'a\\u0000b'}"
                                           << "" << nul << QStringList{};

        // Beyond the specified actions.
        QTest::newRow("cursor_position") << "{'action':'cursor_position'}"
                                         << "Maus @ (0,0)"
                                         << "" << QStringList{"cursorPos()"};
        QTest::newRow("mouse_down") << "{'action':'mouse_down','x':5,'y':5}"
                                    << QString::fromUtf8("Maustaste gedrückt: left") << ""
                                    << QStringList{"send(down:left)"};
        QTest::newRow("mouse_up Right") << "{'action':'mouse_up','button':'Right'}"
                                        << "Maustaste losgelassen: Right"
                                        << "" << QStringList{"send(up:right)"};
        QTest::newRow("mouse_down middle")
            << "{'action':'mouse_down','button':'middle'}" << QString::fromUtf8("Maustaste gedrückt: middle")
            << "" << QStringList{"send(down:middle)"};
        QTest::newRow("hold_key") << "{'action':'hold_key','key':'Shift+A','duration_ms':250}"
                                  << "Taste gehalten: Shift+A (250 ms)"
                                  << ""
                                  << QStringList{"send(keydown:shift keydown:a)", "pause(250)",
                                                 "send(keyup:a keyup:shift)"};
        QTest::newRow("hold_key capped")
            << "{'action':'hold_key','key':'space','duration_ms':99999}"
            << "Taste gehalten: space (10000 ms)"
            << "" << QStringList{"send(keydown:space)", "pause(10000)", "send(keyup:space)"};
        QTest::newRow("hold_key unknown") << "{'action':'hold_key','key':'strg+entf','duration_ms':5}"
                                          << ""
                                          << "unbekannte Taste: \"entf\"" << QStringList{};
        QTest::newRow("hold_key empty") << "{'action':'hold_key','key':'+'}"
                                        << ""
                                        << "leere Tastenkombination" << QStringList{};
        QTest::newRow("wait") << "{'action':'wait','duration_ms':250}"
                              << "Gewartet: 250 ms"
                              << "" << QStringList{"pause(100)", "pause(100)", "pause(50)"};
        QTest::newRow("wait negative") << "{'action':'wait','duration_ms':-5}"
                                       << "Gewartet: 0 ms"
                                       << "" << QStringList{};
        QTest::newRow("zoom without size") << "{'action':'zoom','x':1,'y':1,'width':10}"
                                           << ""
                                           << "width und height müssen angegeben werden" << QStringList{};
    }
    void dispatcher()
    {
        QFETCH(QString, json);
        QFETCH(QString, output);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);

        FakeDesktop fake;
        addWindows(fake);
        fake.foregroundWindow = 101;
        fake.clipboardText = "vorher";
        fake.failingCursorPositions = {{666, 1}};
        fake.installedPrograms = {"localc", "gnumeric", "galculator"};
        fake.openErrors["nichtda"] = Error("xdg-open fehlgeschlagen (code 2) für: nichtda");

        DesktopCommand cmd = commandFrom(json.toUtf8().constData());
        cmd.RequestID = "req-7";
        const DesktopResult res = DesktopExecute(cmd, fake.platform());
        QCOMPARE(QString::fromStdString(res.Output), output);
        QCOMPARE(QString::fromStdString(res.Error), error);
        QCOMPARE(res.Action, cmd.Action);
        QCOMPARE(res.RequestID, std::string("req-7"));
        QVERIFY(res.Data.empty());
        QCOMPARE(res.ExitCode, std::int64_t(0));
        QCOMPARE(toList(fake.calls()), calls);
    }

    void windowActionsWithoutWindows()
    {
        FakeDesktop fake;
        QCOMPARE(DesktopExecute(commandFrom("{'action':'list_windows'}"), fake.platform()).Output,
                 std::string("(keine sichtbaren Fenster)"));
        const DesktopResult active =
            DesktopExecute(commandFrom("{'action':'get_active_window'}"), fake.platform());
        QCOMPARE(active.Error, std::string("kein aktives Fenster"));
        QVERIFY(active.Output.empty());
        // An empty clipboard and one holding only an image both read as the empty text.
        fake.clipboardText.reset();
        const DesktopResult clip = DesktopExecute(commandFrom("{'action':'clipboard_get'}"), fake.platform());
        QVERIFY(clip.Output.empty());
        QVERIFY(clip.Error.empty());
    }

    void shellResult()
    {
        FakeDesktop fake;
        fake.shellRuns["false"] = {{"kaputt\r\n", "\r\n"}, 1};
        const DesktopResult res =
            DesktopExecute(commandFrom("{'action':'shell_exec','cmd':'false'}"), fake.platform());
        QCOMPARE(res.Output, std::string("kaputt"));
        QCOMPARE(res.ExitCode, std::int64_t(1));
        QVERIFY(res.Error.empty());
        QCOMPARE(toList(fake.calls()), QStringList{"run(false)"});
    }

    void screenshotResult()
    {
        FakeDesktop fake;
        fake.screenWidth = 3;
        fake.screenHeight = 2;
        // Blue, green, red, unused byte per pixel; the fourth byte must not leak into alpha.
        fake.screenPixels = {255, 0,  0,  0, 0,  255, 0,  7, 0,  0,  255, 0,
                             10,  20, 30, 0, 40, 50,  60, 0, 70, 80, 90,  0};
        const DesktopResult res = DesktopExecute(commandFrom("{'action':'screenshot'}"), fake.platform());
        QVERIFY(res.Output.empty());
        QVERIFY(res.Error.empty());
        const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(res.Data),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        QImage img;
        QVERIFY(img.loadFromData(png, "PNG"));
        QCOMPARE(img.size(), QSize(3, 2));
        QVERIFY(img.hasAlphaChannel());
        QCOMPARE(img.pixel(0, 0), qRgba(0, 0, 255, 255));
        QCOMPARE(img.pixel(1, 0), qRgba(0, 255, 0, 255));
        QCOMPARE(img.pixel(2, 0), qRgba(255, 0, 0, 255));
        QCOMPARE(img.pixel(0, 1), qRgba(30, 20, 10, 255));
        QCOMPARE(img.pixel(2, 1), qRgba(90, 80, 70, 255));

        fake.captureError = Error("xcb_get_image fehlgeschlagen");
        const DesktopResult failed = DesktopExecute(commandFrom("{'action':'screenshot'}"), fake.platform());
        QCOMPARE(failed.Error, std::string("xcb_get_image fehlgeschlagen"));
        QVERIFY(failed.Data.empty());
    }

    // The real platform's pointer error keeps the specified form, naming the X mechanism, with the
    // coordinates as sent (here without any X server to reach).
    void realPointerErrorText()
    {
        const QByteArray display = qgetenv("DISPLAY");
        qputenv("DISPLAY", ":65533");
        const DesktopResult res = DesktopExecute(commandFrom("{'action':'click','x':666.6,'y':-1}"));
        qputenv("DISPLAY", display);
        QCOMPARE(res.Error, std::string("xcb_test_fake_input(666,-1) fehlgeschlagen"));
        QCOMPARE(res.Error, platform::cursorPlacementError(666, -1));
        QVERIFY(res.Output.empty());
    }

    // "\r\n" is one line break; a lone "\r" and "\n" are typed as they are.
    void typingLineBreaks_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("units");
        QTest::newRow("crlf") << QByteArray("a\r\nb") << QStringList{"0061", "000A", "0062"};
        QTest::newRow("crlf twice") << QByteArray("\r\n\r\n") << QStringList{"000A", "000A"};
        QTest::newRow("lone cr and lf") << QByteArray("\r\n\n\r") << QStringList{"000A", "000A", "000D"};
        QTest::newRow("cr cr lf") << QByteArray("\r\r\n") << QStringList{"000D", "000A"};
    }
    void typingLineBreaks()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, units);
        FakeDesktop fake;
        desktopTypeText(fake, text.toStdString());
        QStringList typed;
        for (const QString& call : toList(fake.calls()))
            if (call.startsWith("send(char:U+"))
                typed << call.mid(12, 4);
        QCOMPARE(typed, units);
    }

    void listMonitors()
    {
        FakeDesktop fake;
        fake.monitorList = {{"DP-2", 0, 0, 2560, 1440, true, 150},
                            {"HDMI-1", -1920, 120, 1920, 1080, false, 100}};
        QCOMPARE(DesktopExecute(commandFrom("{'action':'list_monitors'}"), fake.platform()).Output,
                 std::string("DP-2: 2560x1440 @ (0,0), primär, Skalierung 150 %\n"
                             "HDMI-1: 1920x1080 @ (-1920,120), Skalierung 100 %"));
    }

    // "system_info" answers the facts as the register message carries them: the platform's monitors,
    // including one left of the primary, and its interpreter; of the platform it only asks for the
    // monitors.
    void systemInfo()
    {
        FakeDesktop fake;
        fake.monitorList = {{"DP-2", 0, 0, 2560, 1440, true, 150},
                            {"HDMI-1", -1920, 120, 1920, 1080, false, 100}};
        fake.shellInterpreter = "/bin/dash";
        const DesktopResult res =
            DesktopExecute(commandFrom("{'action':'system_info','request_id':'s1'}"), fake.platform());
        QVERIFY2(res.Error.empty(), res.Error.c_str());
        QCOMPARE(res.Action, std::string("system_info"));
        QCOMPARE(res.RequestID, std::string("s1"));
        QVERIFY(res.Data.empty());
        const Json j = parseJson(res.Output);
        QVERIFY2(j.is_object(), res.Output.c_str());
        std::vector<std::string> keys;
        for (const auto& [key, value] : j.items())
            keys.push_back(key);
        QCOMPARE(keys, (std::vector<std::string>{"os", "os_name", "os_version", "session", "desktop",
                                                 "backend", "shell", "locale", "keyboard", "monitors"}));
        QCOMPARE(j["os"].get<std::string>(), std::string("linux"));
        QCOMPARE(j["shell"].get<std::string>(), std::string("/bin/dash"));
        QCOMPARE(j["backend"].get<std::string>(), platform::desktopBackendName());
        QCOMPARE(j["monitors"].dump(),
                 std::string("[{\"name\":\"DP-2\",\"x\":0,\"y\":0,\"width\":2560,"
                             "\"height\":1440,\"primary\":true,\"scale\":150},"
                             "{\"name\":\"HDMI-1\",\"x\":-1920,\"y\":120,\"width\":1920,"
                             "\"height\":1080,\"primary\":false,\"scale\":100}]"));
        QCOMPARE(toList(fake.calls()), QStringList{"monitors()"});
        QCOMPARE(activityKindOf("system_info"), ActivityKind::Screen);
    }

    // Picture sizes: fitted into the target with the aspect kept, never enlarged.
    void scaledPictureSizes_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<QSize>("picture");
        QTest::newRow("16:9 into 1280x800") << QSize(1920, 1080) << QSize(1280, 800) << QSize(1280, 720);
        QTest::newRow("16:10 into 1280x800") << QSize(2560, 1600) << QSize(1280, 800) << QSize(1280, 800);
        QTest::newRow("16:9 into 1024x768") << QSize(2560, 1440) << QSize(1024, 768) << QSize(1024, 576);
        QTest::newRow("portrait") << QSize(1080, 1920) << QSize(1280, 800) << QSize(450, 800);
        QTest::newRow("smaller stays") << QSize(800, 600) << QSize(1280, 800) << QSize(800, 600);
        QTest::newRow("no target") << QSize(1920, 1080) << QSize(0, 800) << QSize(1920, 1080);
    }
    void scaledPictureSizes()
    {
        QFETCH(QSize, screen);
        QFETCH(QSize, target);
        QFETCH(QSize, picture);
        const PictureSize got =
            scaledPictureSize(screen.width(), screen.height(), target.width(), target.height());
        QCOMPARE(QSize(got.width, got.height), picture);
    }

    // A pointer action in the pixels of a scaled screenshot reaches the screen pixel inside the cell
    // that picture pixel shows, for every picture pixel; the cursor's position comes back in the
    // picture's pixels.
    void scaledCoordinatesHitTheirPixel_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QSize>("target");
        QTest::newRow("1920x1080 → 1280x800") << QSize(1920, 1080) << QSize(1280, 800);
        QTest::newRow("2560x1440 → 1024x768") << QSize(2560, 1440) << QSize(1024, 768);
        QTest::newRow("1366x768 → 1280x800") << QSize(1366, 768) << QSize(1280, 800);
        QTest::newRow("unscaled") << QSize(1024, 768) << QSize(1280, 800);
    }
    void scaledCoordinatesHitTheirPixel()
    {
        QFETCH(QSize, screen);
        QFETCH(QSize, target);
        FakeDesktop fake;
        fake.monitorList = {{"A", 0, 0, screen.width(), screen.height(), true, 100}};
        const PictureSize pic =
            scaledPictureSize(screen.width(), screen.height(), target.width(), target.height());
        for (int px = 0; px < pic.width; ++px) {
            const int sx = pictureToScreen(px, screen.width(), pic.width);
            QVERIFY2(sx >= 0 && sx < screen.width() && screenToPicture(sx, screen.width(), pic.width) == px,
                     qPrintable(QString("column %1 → %2").arg(px).arg(sx)));
        }
        for (int py = 0; py < pic.height; ++py) {
            const int sy = pictureToScreen(py, screen.height(), pic.height);
            QVERIFY(sy >= 0 && sy < screen.height() &&
                    screenToPicture(sy, screen.height(), pic.height) == py);
        }
        // Through the dispatcher: the last pixel, a fractional one, a drag and the cursor's report.
        const QString scale =
            QString(",'scale_width':%1,'scale_height':%2").arg(target.width()).arg(target.height());
        const auto run = [&](const QString& json) {
            return DesktopExecute(commandFrom(json.toUtf8().constData()), fake.platform());
        };
        const int lastX = pic.width - 1, lastY = pic.height - 1;
        QCOMPARE(
            run(QString("{'action':'mouse_move','x':%1.9,'y':%2%3}").arg(lastX).arg(lastY).arg(scale)).Output,
            QString::fromUtf8("Maus → (%1,%2)").arg(lastX).arg(lastY).toStdString());
        QCOMPARE(fake.cursor, (platform::ScreenPoint{pictureToScreen(lastX, screen.width(), pic.width),
                                                     pictureToScreen(lastY, screen.height(), pic.height)}));
        QCOMPARE(run("{'action':'cursor_position'" + scale + "}").Output,
                 QString("Maus @ (%1,%2)").arg(lastX).arg(lastY).toStdString());
        fake.clearCalls();
        QVERIFY(run("{'action':'drag_and_drop','x':0,'y':0,'x2':10,'y2':5" + scale + "}").Error.empty());
        QCOMPARE(fake.cursor, (platform::ScreenPoint{pictureToScreen(10, screen.width(), pic.width),
                                                     pictureToScreen(5, screen.height(), pic.height)}));
        // A failing placement names the coordinates as sent (unscaled: the primitive's text as it is).
        fake.failingCursorPositions = {
            {pictureToScreen(3, screen.width(), pic.width), pictureToScreen(4, screen.height(), pic.height)}};
        const bool scaled = pic.width != screen.width();
        QCOMPARE(run("{'action':'click','x':3,'y':4" + scale + "}").Error,
                 scaled ? platform::cursorPlacementError(3, 4)
                        : std::string("SetCursorPos(3,4) fehlgeschlagen"));
    }

    // A scaled screenshot is the box-filtered screen; each picture pixel shows the pixels of its cell,
    // so a screen whose cells are flat gives them back exactly.
    void scaledScreenshotAndZoom()
    {
        FakeDesktop fake;
        const int W = 37, H = 23;
        fake.screenWidth = W;
        fake.screenHeight = H;
        const PictureSize pic = scaledPictureSize(W, H, 16, 16);
        QCOMPARE(QSize(pic.width, pic.height), QSize(16, 9));
        const auto cellColour = [](int i, int j) {
            return qRgba(i * 15, j * 25, (i * 7 + j * 3) % 256, 255);
        };
        fake.screenPixels.resize(std::size_t(W) * H * 4);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const QRgb c =
                    cellColour(screenToPicture(x, W, pic.width), screenToPicture(y, H, pic.height));
                std::uint8_t* p = &fake.screenPixels[(std::size_t(y) * W + x) * 4];
                p[0] = std::uint8_t(qBlue(c));
                p[1] = std::uint8_t(qGreen(c));
                p[2] = std::uint8_t(qRed(c));
                p[3] = 0;
            }
        const auto image = [](const DesktopResult& r) {
            QImage img;
            img.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(r.Data)), "PNG");
            return img;
        };
        const DesktopResult shot = DesktopExecute(
            commandFrom("{'action':'screenshot','scale_width':16,'scale_height':16}"), fake.platform());
        QCOMPARE(shot.Output, std::string("Bild 16x9 (Bildschirm 37x23)"));
        const QImage small = image(shot);
        QCOMPARE(small.size(), QSize(16, 9));
        for (int j = 0; j < pic.height; ++j)
            for (int i = 0; i < pic.width; ++i)
                QCOMPARE(small.pixel(i, j), cellColour(i, j));

        // Zoom: a region at the screen's own resolution, cut to the screen.
        const DesktopResult zoom = DesktopExecute(
            commandFrom("{'action':'zoom','x':30,'y':20,'width':10,'height':10}"), fake.platform());
        QCOMPARE(zoom.Output, std::string("Ausschnitt 7x3 @ (30,20)"));
        const QImage part = image(zoom);
        QCOMPARE(part.size(), QSize(7, 3));
        QCOMPARE(part.pixel(0, 0), cellColour(screenToPicture(30, W, 16), screenToPicture(20, H, 9)));
        QCOMPARE(part.pixel(6, 2), cellColour(screenToPicture(36, W, 16), screenToPicture(22, H, 9)));
        // In a scaled picture's pixels: picture cells 2..3 × 1 are the screen's cells of them.
        const DesktopResult scaledZoom = DesktopExecute(
            commandFrom(
                "{'action':'zoom','x':2,'y':1,'width':2,'height':1,'scale_width':16,'scale_height':16}"),
            fake.platform());
        const int x0 = pictureCellStart(2, W, 16), x1 = pictureCellStart(4, W, 16);
        const int y0 = pictureCellStart(1, H, 9), y1 = pictureCellStart(2, H, 9);
        QCOMPARE(scaledZoom.Output, strformat("Ausschnitt %dx%d @ (%d,%d)", x1 - x0, y1 - y0, x0, y0));
        QCOMPARE(image(scaledZoom).pixel(0, 0), cellColour(2, 1));
        const DesktopResult outside = DesktopExecute(
            commandFrom("{'action':'zoom','x':40,'y':0,'width':5,'height':5}"), fake.platform());
        QCOMPARE(outside.Error, std::string("Ausschnitt liegt außerhalb des Bildschirms"));
        QVERIFY(outside.Data.empty());
    }

    // The primary monitor chosen from what RandR reports: the one marked primary, else the first with
    // an area, else the root window; the others are placed relative to it.
    void primaryMonitorChoice_data()
    {
        using platform::RawMonitor;
        QTest::addColumn<std::vector<RawMonitor>>("reported");
        QTest::addColumn<QRect>("primary");
        QTest::addColumn<QStringList>("monitors");
        QTest::newRow("primary on the right")
            << std::vector<RawMonitor>{{"DUMMY1", 0, 0, 800, 600, false}, {"DUMMY0", 800, 0, 1280, 960, true}}
            << QRect(800, 0, 1280, 960) << QStringList{"DUMMY0 0 0 1280 960 1", "DUMMY1 -800 0 800 600 0"};
        QTest::newRow("none marked: first")
            << std::vector<RawMonitor>{{"A", 1920, 100, 1024, 768, false}, {"B", 0, 0, 1920, 1080, false}}
            << QRect(1920, 100, 1024, 768) << QStringList{"A 0 0 1024 768 1", "B -1920 -100 1920 1080 0"};
        QTest::newRow("marked one without area")
            << std::vector<RawMonitor>{{"off", 0, 0, 0, 0, true}, {"on", 10, 20, 640, 480, false}}
            << QRect(10, 20, 640, 480) << QStringList{"on 0 0 640 480 1"};
        QTest::newRow("none reported: root")
            << std::vector<RawMonitor>{} << QRect(0, 0, 2080, 960) << QStringList{"screen 0 0 2080 960 1"};
    }
    void primaryMonitorChoice()
    {
        QFETCH(std::vector<platform::RawMonitor>, reported);
        QFETCH(QRect, primary);
        QFETCH(QStringList, monitors);
        const platform::ScreenLayout layout = platform::layoutFromMonitors(reported, 2080, 960, 125);
        QCOMPARE(QRect(layout.originX, layout.originY, layout.width, layout.height), primary);
        QStringList got;
        for (const platform::MonitorInfo& m : layout.monitors) {
            got << QString("%1 %2 %3 %4 %5 %6")
                       .arg(QString::fromStdString(m.name))
                       .arg(m.left)
                       .arg(m.top)
                       .arg(m.width)
                       .arg(m.height)
                       .arg(int(m.primary));
            QCOMPARE(m.scalePercent, 125);
        }
        QCOMPARE(got, monitors);
        QCOMPARE(platform::scalePercentFromResources("Xcursor.size:\t24\nXft.dpi:\t144\n"), 150);
        QCOMPARE(platform::scalePercentFromResources("Xcursor.size:\t24\n"), 100);
    }

    // X images of 16, 24 and 32 bits per pixel in either byte order become blue, green, red, 255.
    void pixelFormats_data()
    {
        QTest::addColumn<int>("bpp");
        QTest::addColumn<bool>("msbFirst");
        QTest::addColumn<QByteArray>("pixel"); // one pixel as the server sends it
        QTest::addColumn<QByteArray>("bgrx");
        const QByteArray orange("\x30\x80\xf0\xff", 4); // blue 0x30, green 0x80, red 0xf0
        QTest::newRow("32 lsb") << 32 << false << QByteArray("\x30\x80\xf0\x00", 4) << orange;
        QTest::newRow("32 msb") << 32 << true << QByteArray("\x00\xf0\x80\x30", 4) << orange;
        QTest::newRow("24 lsb") << 24 << false << QByteArray("\x30\x80\xf0", 3) << orange;
        QTest::newRow("24 msb") << 24 << true << QByteArray("\xf0\x80\x30", 3) << orange;
        // 5-6-5: red 0x1e, green 0x20, blue 0x06 → 0xf406, expanded to 8 bits with rounding.
        const QByteArray rgb565(QByteArray("\x31\x82\xf7\xff", 4));
        QTest::newRow("16 lsb") << 16 << false << QByteArray("\x06\xf4", 2) << rgb565;
        QTest::newRow("16 msb") << 16 << true << QByteArray("\xf4\x06", 2) << rgb565;
    }
    void pixelFormats()
    {
        QFETCH(int, bpp);
        QFETCH(bool, msbFirst);
        QFETCH(QByteArray, pixel);
        QFETCH(QByteArray, bgrx);
        platform::PixelLayout layout;
        layout.bitsPerPixel = bpp;
        layout.msbFirst = msbFirst;
        if (bpp == 16) {
            layout.redMask = 0xf800;
            layout.greenMask = 0x07e0;
            layout.blueMask = 0x001f;
        }
        QVERIFY(platform::pixelLayoutSupported(layout));
        QCOMPARE(platform::isFrameLayout(layout), bpp == 32 && !msbFirst);
        // Three pixels in a row padded to 32 bits, two rows.
        const std::size_t stride = platform::imageStride(3, bpp, 32);
        QCOMPARE(stride, std::size_t((3 * bpp + 31) / 32 * 4));
        std::vector<std::uint8_t> src(stride * 2, 0xAA);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                std::memcpy(&src[y * stride + x * (bpp / 8)], pixel.constData(), std::size_t(pixel.size()));
        std::vector<std::uint8_t> out(3 * 2 * 4);
        platform::convertToFrame(src.data(), stride, 3, 2, layout, out.data());
        for (int i = 0; i < 6; ++i)
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(&out[i * 4]), 4).toHex(), bgrx.toHex());
    }

    // A large frame with noise, gradients and flat areas survives the encoder pixel for pixel.
    void pngMatchesPixels()
    {
        const int w = 301, h = 97;
        const std::size_t stride = w * 4 + 12; // rows with padding
        std::vector<std::uint8_t> px(stride * h);
        std::uint32_t seed = 12345;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &px[y * stride + x * 4];
                seed = seed * 1103515245 + 12345;
                p[0] = x < 100 ? std::uint8_t(seed >> 16) : std::uint8_t(x);
                p[1] = std::uint8_t(y * 2);
                p[2] = x > 200 ? 17 : std::uint8_t(x + y);
                p[3] = std::uint8_t(seed >> 8);
            }
        PngEncoder encoder;
        for (int round = 0; round < 2; ++round) { // the second round reuses the buffers
            const auto png = encoder.encode({w, h, stride, px.data()});
            QVERIFY(png.ok());
            QImage img;
            QVERIFY(img.loadFromData(png->data(), int(png->size()), "PNG"));
            QCOMPARE(img.size(), QSize(w, h));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const std::uint8_t* p = &px[y * stride + x * 4];
                    QCOMPARE(img.pixel(x, y), qRgba(p[2], p[1], p[0], 255));
                }
        }
        QVERIFY(!encoder.encode({0, 5, 0, px.data()}).ok());
    }

    // Compressed in strips on several threads, the image is still one valid zlib stream (checked by
    // zlib itself, Adler-32 included) that decodes to the same pixels.
    void pngFromStrips_data()
    {
        QTest::addColumn<unsigned>("threads");
        QTest::addColumn<int>("height");
        QTest::newRow("1 thread") << 1u << 500;
        QTest::newRow("2 threads") << 2u << 500;
        QTest::newRow("3 threads, uneven strips") << 3u << 500;
        QTest::newRow("7 threads") << 7u << 500;
        QTest::newRow("more threads than strips") << 16u << 130;
    }
    void pngFromStrips()
    {
        QFETCH(unsigned, threads);
        QFETCH(int, height);
        const int w = 257;
        const std::size_t stride = w * 4;
        std::vector<std::uint8_t> px(stride * height);
        std::uint32_t seed = 99;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &px[y * stride + x * 4];
                seed = seed * 1103515245 + 12345;
                p[0] = (y / 50) % 2 ? std::uint8_t(seed >> 16) : std::uint8_t(x);
                p[1] = std::uint8_t(y);
                p[2] = std::uint8_t(x ^ y);
            }
        PngEncoder encoder(threads);
        for (int round = 0; round < 2; ++round) { // the second round reuses strips and buffers
            const auto png = encoder.encode({w, height, stride, px.data()});
            QVERIFY(png.ok());
            // The IDAT chunk follows the signature and IHDR.
            const std::uint8_t* idat = png->data() + 8 + 25;
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(idat + 4), 4), QByteArray("IDAT"));
            const uLong zlen =
                (uLong(idat[0]) << 24) | (uLong(idat[1]) << 16) | (uLong(idat[2]) << 8) | idat[3];
            std::vector<Bytef> raw((1 + w * 4) * std::size_t(height));
            uLongf rawLen = raw.size();
            QCOMPARE(uncompress(raw.data(), &rawLen, idat + 8, zlen), Z_OK);
            QCOMPARE(rawLen, uLongf(raw.size()));
            QImage img;
            QVERIFY(img.loadFromData(png->data(), int(png->size()), "PNG"));
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < w; ++x) {
                    const std::uint8_t* p = &px[y * stride + x * 4];
                    if (img.pixel(x, y) != qRgba(p[2], p[1], p[0], 255))
                        QFAIL(qPrintable(QString("pixel %1,%2").arg(x).arg(y)));
                }
        }
    }

    void base64_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one") << QByteArray("f");
        QTest::newRow("two") << QByteArray("fo");
        QTest::newRow("three") << QByteArray("foo");
        QTest::newRow("binary") << QByteArray("\xff\xfe\x00\x3e\x3f", 5);
    }
    void base64()
    {
        QFETCH(QByteArray, bytes);
        std::string out = "x";
        appendBase64(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), bytes.size()));
        QCOMPARE(QByteArray::fromStdString(out), "x" + bytes.toBase64());
    }

    void keyCombinations_data()
    {
        QTest::addColumn<QString>("combo");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("records");
        QTest::newRow("blanks around parts") << "ctrl + shift + t"
                                             << ""
                                             << "keydown:ctrl keydown:shift keydown:t "
                                                "keyup:t keyup:shift keyup:ctrl";
        QTest::newRow("empty parts skipped") << "ctrl++"
                                             << ""
                                             << "keydown:ctrl keyup:ctrl";
        QTest::newRow("names") << "STRG+Win+PgDown+F12+Esc+9"
                               << ""
                               << "keydown:ctrl keydown:win keydown:pagedown keydown:f12 "
                                  "keydown:escape keydown:9 keyup:9 keyup:escape "
                                  "keyup:f12 keyup:pagedown keyup:win keyup:ctrl";
        QTest::newRow("empty") << ""
                               << "leere Tastenkombination"
                               << "";
        QTest::newRow("only plus") << "+"
                                   << "leere Tastenkombination"
                                   << "";
        QTest::newRow("blanks") << " + \t+ "
                                << "leere Tastenkombination"
                                << "";
        QTest::newRow("umlaut") << "ctrl+Ä"
                                << "unbekannte Taste: \"ä\""
                                << "";
        QTest::newRow("f13") << "F13"
                             << "unbekannte Taste: \"f13\""
                             << "";
        QTest::newRow("punctuation") << "ctrl+."
                                     << "unbekannte Taste: \".\""
                                     << "";
        QTest::newRow("quote and backslash") << "a\"\\b"
                                             << "unbekannte Taste: \"a\\\"\\\\b\""
                                             << "";
        QTest::newRow("control character") << "ctrl+x\ty"
                                           << "unbekannte Taste: \"x\\ty\""
                                           << "";
        QTest::newRow("emoji kept") << "😀"
                                    << "unbekannte Taste: \"😀\""
                                    << "";
    }
    void keyCombinations()
    {
        QFETCH(QString, combo);
        QFETCH(QString, error);
        QFETCH(QString, records);
        FakeDesktop fake;
        const Error err = desktopKeyPress(fake, combo.toStdString());
        QCOMPARE(QString::fromStdString(err.text()), error);
        if (records.isEmpty())
            QVERIFY(fake.calls().empty());
        else
            QCOMPARE(toList(fake.calls()), QStringList{"send(" + records + ")"});
    }

    // The action table: one row per name, the log's kind is the row's, every key a row reads is one the
    // message decoder fills in, and a name without a row (or without a handler yet) is refused.
    void actionTable()
    {
        std::set<std::string_view> names;
        for (const DesktopAction& action : desktopActions()) {
            const std::string name(action.name);
            QVERIFY2(names.insert(action.name).second, name.c_str());
            QCOMPARE(activityKindOf(action.name), action.kind);
            QVERIFY(action.kind != ActivityKind::Other);
            const WSMessage plain = *decodeWSMessage("{\"type\":\"desktop_command\",\"action\":\"a\"}");
            for (const std::string_view k : splitFields(action.keys)) {
                const std::string key(k);
                std::optional<WSMessage> with =
                    decodeWSMessage("{\"type\":\"desktop_command\",\"action\":\"a\",\"" + key + "\":7}");
                if (!with)
                    with = decodeWSMessage("{\"type\":\"desktop_command\",\"action\":\"a\",\"" + key +
                                           "\":\"7\"}");
                QVERIFY2(with && with->Command != plain.Command, (name + ": " + key).c_str());
            }
        }
        QVERIFY(names.contains("shell_exec"));
        FakeDesktop fake;
        for (const char* unknown : {"ui_drag", "format_disk", ""}) {
            const DesktopResult res = DesktopExecute(
                commandFrom(strformat("{'action':'%s','x':5,'y':5}", unknown).c_str()), fake.platform());
            QCOMPARE(res.Error, "unbekannte Aktion: " + std::string(unknown));
        }
        QVERIFY(fake.calls().empty());
        QCOMPARE(activityKindOf("format_disk"), ActivityKind::Other);
        // The user interface's elements belong to a session, which keeps the last tree: without one
        // they are refused, and nothing is touched.
        for (const char* ui : {"ui_tree", "ui_click", "ui_set_text"}) {
            const DesktopResult res = DesktopExecute(
                commandFrom(strformat("{'action':'%s','element':'e1','text':'x'}", ui).c_str()),
                fake.platform());
            QCOMPARE(res.Error, std::string("UI-Baum nicht verfügbar: keine Sitzung der Desktop-Steuerung"));
        }
        QVERIFY(fake.calls().empty());
        QCOMPARE(activityKindOf("ui_tree"), ActivityKind::Screen);
        QCOMPARE(activityKindOf("ui_click"), ActivityKind::Input);
        QCOMPARE(activityKindOf("ui_scroll_into_view"), ActivityKind::Input);
    }

    void keyNameTable()
    {
        using platform::Key;
        QCOMPARE(keyNames().size(), std::size_t(41));
        QCOMPARE(*keyFor("f1"), Key::F1);
        QCOMPARE(*keyFor("f12"), Key::F12);
        QCOMPARE(*keyFor("printscreen"), Key::Print);
        QCOMPARE(*keyFor("z"), Key::Z);
        QCOMPARE(*keyFor("7"), platform::digitKey('7'));
        QVERIFY(!keyFor("ä"));
        QVERIFY(!keyFor("f13"));
        // Every key has a name of its own that reads back as that key.
        for (int k = static_cast<int>(Key::Control); k <= static_cast<int>(Key::Digit9); ++k) {
            const std::string name = platform::keyName(static_cast<Key>(k));
            QVERIFY2(keyFor(name) == static_cast<Key>(k), name.c_str());
        }
    }

    void typing()
    {
        FakeDesktop fake;
        // ü (one unit), € (one unit), 😀 (a surrogate pair in one batch) and an invalid byte.
        desktopTypeText(fake, "ü€😀\xff");
        QCOMPARE(toList(fake.calls()),
                 (QStringList{"send(char:U+00FC)", "pause(10)", "send(char:U+20AC)", "pause(10)",
                              "send(char:U+1F600)", "pause(10)", "send(char:U+FFFD)", "pause(10)"}));
    }

    void drag()
    {
        FakeDesktop fake;
        QVERIFY(!desktopDragAndDrop(fake, 0, 0, 100, 7));
        const std::vector<std::string> calls = fake.calls();
        QStringList expected = {"cursor(0,0)", "pause(50)", "send(down:left)", "pause(100)"};
        for (int i = 1; i <= 15; ++i)
            expected << QString("cursor(%1,%2)").arg(100 * i / 15).arg(7 * i / 15) << "pause(15)";
        expected << "pause(50)"
                 << "send(up:left)";
        QCOMPARE(toList(calls), expected);
        QCOMPARE(calls[4], std::string("cursor(6,0)"));

        // A failed first placement stops the drag; failures on the way are ignored.
        FakeDesktop failing;
        failing.failingCursorPositions = {{1, 1}};
        QCOMPARE(desktopDragAndDrop(failing, 1, 1, 5, 5).text(),
                 std::string("SetCursorPos(1,1) fehlgeschlagen"));
        QCOMPARE(failing.calls().size(), std::size_t(1));
        FakeDesktop midway;
        midway.failingCursorPositions = {{2, 2}};
        QVERIFY(!desktopDragAndDrop(midway, 0, 0, 15, 15));
        QCOMPARE(midway.calls().back(), std::string("send(up:left)"));
        // Coordinates at the ends of the 32-bit range do not overflow on the way.
        FakeDesktop extreme;
        QVERIFY(!desktopDragAndDrop(extreme, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX));
        QCOMPARE(toList(extreme.calls()).filter("cursor(").last(), QString("cursor(%1,%1)").arg(INT32_MAX));
    }

    void coordinates_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("pixel");
        QTest::newRow("99.9") << 99.9 << 99;
        QTest::newRow("-0.5") << -0.5 << 0;
        QTest::newRow("-7.9") << -7.9 << -7;
        QTest::newRow("NaN") << std::nan("") << 0;
        QTest::newRow("huge") << 1e300 << std::numeric_limits<int>::max();
        QTest::newRow("-huge") << -1e300 << std::numeric_limits<int>::min();
        QTest::newRow("inf") << std::numeric_limits<double>::infinity() << std::numeric_limits<int>::max();
    }
    void coordinates()
    {
        QFETCH(double, value);
        QFETCH(int, pixel);
        QCOMPARE(truncateCoordinate(value), pixel);
    }

    void shellOutput_data()
    {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<QString>("expected");
        const QString k8 = QString(8000, 'x');
        QTest::newRow("trailing CRLF removed") << QStringList{"a\r\nb\r\n\r\n"} << 0 << "a\r\nb";
        QTest::newRow("CRLF split over chunks") << QStringList{"a\r", "\n", "\r\n"} << 0 << "a";
        QTest::newRow("only newlines") << QStringList{"\n\r\n"} << 0 << "";
        QTest::newRow("empty") << QStringList{} << 0 << "";
        QTest::newRow("exactly 8000") << QStringList{k8} << 0 << k8;
        QTest::newRow("8000 then newlines") << QStringList{k8, "\n\n\n"} << 0 << k8;
        QTest::newRow("9000") << QStringList{k8, QString(1000, 'y')} << 0
                              << k8 + "\n[... abgeschnitten: 1.000 weitere Bytes]";
        QTest::newRow("8001 after trim")
            << QStringList{k8 + "z\n"} << 0 << k8 + "\n[... abgeschnitten: 1 weiteres Byte]";
        QTest::newRow("newline inside then text")
            << QStringList{QString(7999, 'x'), "\n\n", "q"} << 0
            << QString(7999, 'x') + "\n\n[... abgeschnitten: 2 weitere Bytes]";
        // Output dropped unread counts as text, whatever it held.
        QTest::newRow("8000 then dropped")
            << QStringList{k8} << 1234567 << k8 + "\n[... abgeschnitten: 1.234.567 weitere Bytes]";
        QTest::newRow("read and dropped")
            << QStringList{k8, "\n\n"} << 3 << k8 + "\n[... abgeschnitten: 5 weitere Bytes]";
    }
    void shellOutput()
    {
        QFETCH(QStringList, chunks);
        QFETCH(int, dropped);
        QFETCH(QString, expected);
        ShellOutputCollector c;
        for (const QString& chunk : chunks)
            c.append(chunk.toStdString());
        c.dropped(static_cast<std::uint64_t>(dropped));
        QCOMPARE(QString::fromStdString(c.finish()), expected);
    }

    // What the platform's shell drops beyond the bound reaches the answer as a count.
    void shellOutputBeyondTheBound()
    {
        FakeDesktop fake;
        fake.shellRuns["flut"] = {{std::string(50000, 'a'), std::string(100000, 'b')}, 0};
        const DesktopResult res =
            DesktopExecute(commandFrom("{'action':'shell_exec','cmd':'flut'}"), fake.platform());
        QCOMPARE(res.Output, std::string(8000, 'a') + "\n[... abgeschnitten: 142.000 weitere Bytes]");
    }

    // Typing is bounded by characters, not bytes: at the limit every character is typed, beyond it
    // nothing is and the agent is told what to do instead.
    void typingBound_data()
    {
        QTest::addColumn<int>("characters");
        QTest::addColumn<QString>("error");
        QTest::newRow("at the limit") << 5000 << "";
        QTest::newRow("one more")
            << 5001
            << "Text zu lang zum Tippen (5.001 Zeichen, höchstens 5.000) – clipboard_set und "
               "strg+v verwenden";
        QTest::newRow("far beyond")
            << 200000
            << "Text zu lang zum Tippen (200.000 Zeichen, höchstens 5.000) – clipboard_set "
               "und strg+v verwenden";
    }
    void typingBound()
    {
        QFETCH(int, characters);
        QFETCH(QString, error);
        FakeDesktop fake;
        DesktopCommand cmd;
        cmd.Action = "type_text";
        for (int i = 0; i < characters; ++i)
            cmd.Text += "ä";
        const DesktopResult res = DesktopExecute(cmd, fake.platform());
        QCOMPARE(QString::fromStdString(res.Error), error);
        const std::vector<std::string> calls = fake.calls();
        if (!error.isEmpty()) {
            QVERIFY(res.Output.empty());
            QVERIFY(calls.empty());
            return;
        }
        // One key-down/up pair and one pause per character.
        QCOMPARE(calls.size(), std::size_t(2 * characters));
        QCOMPARE(std::count(calls.begin(), calls.end(), std::string("send(char:U+00E4)")),
                 std::ptrdiff_t(characters));
    }

    void shellOutputMemoryStaysBounded()
    {
        ShellOutputCollector c;
        const std::string chunk(1 << 16, 'a');
        for (int i = 0; i < 160; ++i) // 10 MiB
            c.append(chunk);
        const std::string out = c.finish();
        QCOMPARE(out,
                 std::string(kShellOutputLimit, 'a') + "\n[... abgeschnitten: 10.477.760 weitere Bytes]");
    }

    void windowTexts()
    {
        FakeDesktop fake;
        // 600 units: cut to 511, and a surrogate pair that would straddle the limit goes entirely.
        std::string longTitle(510, 'a');
        longTitle += "😀bbbb";
        fake.windows = {{9, longTitle, std::string(300, 'c'), true, {}}};
        QCOMPARE(getWindowTitle(fake, 9), std::string(510, 'a'));
        QCOMPARE(getWindowClass(fake, 9).size(), std::size_t(255));
        QCOMPARE(findWindow(fake, ""), platform::WindowHandle(9));
        QCOMPARE(findWindow(fake, "bbbb"), platform::WindowHandle(0));
    }

    void aliasTable()
    {
        QCOMPARE(appAliases().size(), std::size_t(34));
        for (const auto& [name, programs] : appAliases()) {
            QCOMPARE(QString::fromStdString(name), QString::fromStdString(name).toLower());
            QVERIFY(!programs.empty());
        }
    }
};

QTEST_GUILESS_MAIN(TstDesktopDispatch)
#include "tst_desktop_dispatch.moc"
