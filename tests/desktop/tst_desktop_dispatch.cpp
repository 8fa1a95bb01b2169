#include "core/text.h"
#include "desktop/desktop.h"
#include "net/ws_messages.h"
#include "platform/fake/fake_desktop.h"

#include <QImage>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace quorax;
using platform::FakeDesktop;
using platform::FakeWindow;

Q_DECLARE_METATYPE(std::string)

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

        const QString click = "send(m:0002:0 m:0004:0)";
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
                                     << QStringList{"cursor(99,10)", "pause(30)", "send(m:0008:0 m:0010:0)"};
        QTest::newRow("double click") << "{'action':'double_click','x':5,'y':6,'button':'middle'}"
                                      << "Doppelklick @ (5,6)"
                                      << "" << QStringList{"cursor(5,6)",
                                                           "pause(30)",
                                                           "send(m:0020:0 m:0040:0)",
                                                           "pause(50)",
                                                           "send(m:0020:0 m:0040:0)",
                                                           "pause(50)"};
        QTest::newRow("triple ignores button")
            << "{'action':'triple_click','x':1,'y':1,'button':'right'}"
            << "Dreifachklick @ (1,1)"
            << "" << QStringList{"cursor(1,1)", "pause(30)", click, "pause(50)",
                                 click,         "pause(50)", click, "pause(50)"};
        QTest::newRow("right click") << "{'action':'right_click','x':3,'y':4}"
                                     << "Rechtsklick @ (3,4)"
                                     << ""
                                     << QStringList{"cursor(3,4)", "pause(30)", "send(m:0008:0 m:0010:0)"};
        QTest::newRow("middle click")
            << "{'action':'middle_click','x':3,'y':4}"
            << "Mittelklick @ (3,4)"
            << "" << QStringList{"cursor(3,4)", "pause(30)", "send(m:0020:0 m:0040:0)"};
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
                                                  << "" << QStringList{"cursor(10,20)", "send(m:0800:-360)"};
        QTest::newRow("scroll defaults amount -2") << "{'action':'scroll','x':10,'y':20,'amount':-2}"
                                                   << "Scroll down ×3 @ (10,20)"
                                                   << "" << QStringList{"cursor(10,20)", "send(m:0800:-360)"};
        QTest::newRow("scroll UP") << "{'action':'scroll','x':1,'y':2,'amount':2,'direction':'UP'}"
                                   << "Scroll UP ×2 @ (1,2)"
                                   << "" << QStringList{"cursor(1,2)", "send(m:0800:240)"};
        QTest::newRow("scroll left") << "{'action':'scroll','direction':'left','amount':1}"
                                     << "Scroll left ×1 @ (0,0)"
                                     << "" << QStringList{"cursor(0,0)", "send(m:1000:-120)"};
        QTest::newRow("scroll right") << "{'action':'scroll','direction':'Right','amount':1}"
                                      << "Scroll Right ×1 @ (0,0)"
                                      << "" << QStringList{"cursor(0,0)", "send(m:1000:120)"};
        QTest::newRow("scroll sideways") << "{'action':'scroll','direction':'sideways','amount':1}"
                                         << "Scroll sideways ×1 @ (0,0)"
                                         << "" << QStringList{"cursor(0,0)", "send(m:0800:-120)"};
        QTest::newRow("scroll huge saturates")
            << "{'action':'scroll','amount':9000000000000}"
            << "Scroll down ×9000000000000 @ (0,0)"
            << "" << QStringList{"cursor(0,0)", "send(m:0800:-2147483640)"};
        QTest::newRow("key combo") << "{'action':'key_press','key':'Ctrl+C'}"
                                   << "Taste: Ctrl+C"
                                   << ""
                                   << QStringList{"send(k:0011:0000:0000 k:0043:0000:0000 "
                                                  "k:0043:0000:0002 k:0011:0000:0002)"};
        QTest::newRow("key unknown") << "{'action':'key_press','key':'Strg+Alt+Entf'}"
                                     << ""
                                     << "unbekannte Taste: \"entf\"" << QStringList{};
        QTest::newRow("type") << "{'action':'type_text','text':'a\\n'}"
                              << "Text getippt: \"a\\n\""
                              << ""
                              << QStringList{"send(k:0000:0061:0004 k:0000:0061:0006)", "pause(10)",
                                             "send(k:0000:000a:0004 k:0000:000a:0006)", "pause(10)"};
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
                                           << "" << QStringList{"show(101,9)", "setForeground(101)"};
        QTest::newRow("focus Text wins") << "{'action':'focus_window','text':'B.TXT','window_id':'a.txt'}"
                                         << "Fenster fokussiert: editor - b.txt"
                                         << "" << QStringList{"show(104,9)", "setForeground(104)"};
        QTest::newRow("focus tab in title") << "{'action':'focus_window','text':'chat\\tmit'}"
                                            << "Fenster fokussiert: Quorax – Chat\tmit Tab"
                                            << "" << QStringList{"show(105,9)", "setForeground(105)"};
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
                                                 << "" << QStringList{"setPos(101,-5,7,0,0,0x0015)"};
        QTest::newRow("resize") << "{'action':'resize_window','text':'b.txt','width':800,'height':600}"
                                << "Fenstergröße: 800x600"
                                << "" << QStringList{"setPos(104,0,0,800,600,0x0016)"};
        QTest::newRow("resize negative passes") << "{'action':'resize_window','width':-1,'height':-2}"
                                                << "Fenstergröße: -1x-2"
                                                << "" << QStringList{"setPos(101,0,0,-1,-2,0x0016)"};
        QTest::newRow("resize size checked first")
            << "{'action':'resize_window','text':'nix','width':800}"
            << ""
            << "width und height müssen angegeben werden" << QStringList{};
        QTest::newRow("minimize") << "{'action':'minimize_window','text':'a.txt'}"
                                  << "Fenster minimiert"
                                  << "" << QStringList{"show(101,6)"};
        QTest::newRow("maximize") << "{'action':'maximize_window'}"
                                  << "Fenster maximiert"
                                  << "" << QStringList{"show(101,3)"};
        QTest::newRow("restore") << "{'action':'restore_window','text':'b.txt'}"
                                 << "Fenster wiederhergestellt"
                                 << "" << QStringList{"show(104,1)"};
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
                                             << "k:0011:0000:0000 k:0010:0000:0000 k:0054:0000:0000 "
                                                "k:0054:0000:0002 k:0010:0000:0002 k:0011:0000:0002";
        QTest::newRow("empty parts skipped") << "ctrl++"
                                             << ""
                                             << "k:0011:0000:0000 k:0011:0000:0002";
        QTest::newRow("names") << "STRG+Win+PgDown+F12+Esc+9"
                               << ""
                               << "k:0011:0000:0000 k:005b:0000:0000 k:0022:0000:0000 k:007b:0000:0000 "
                                  "k:001b:0000:0000 k:0039:0000:0000 k:0039:0000:0002 k:001b:0000:0002 "
                                  "k:007b:0000:0002 k:0022:0000:0002 k:005b:0000:0002 k:0011:0000:0002";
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

    void keyNameTable()
    {
        QCOMPARE(keyNameToVK().size(), std::size_t(41));
        QCOMPARE(*virtualKeyFor("f1"), std::uint16_t(0x70));
        QCOMPARE(*virtualKeyFor("f12"), std::uint16_t(0x7B));
        QCOMPARE(*virtualKeyFor("printscreen"), std::uint16_t(0x2C));
        QCOMPARE(*virtualKeyFor("z"), std::uint16_t('Z'));
        QVERIFY(!virtualKeyFor("ä"));
    }

    void typing()
    {
        FakeDesktop fake;
        // ü (one unit), € (one unit), 😀 (a surrogate pair in one batch) and an invalid byte.
        desktopTypeText(fake, "ü€😀\xff");
        QCOMPARE(toList(fake.calls()),
                 (QStringList{"send(k:0000:00fc:0004 k:0000:00fc:0006)", "pause(10)",
                              "send(k:0000:20ac:0004 k:0000:20ac:0006)", "pause(10)",
                              "send(k:0000:d83d:0004 k:0000:d83d:0006 k:0000:de00:0004 k:0000:de00:0006)",
                              "pause(10)", "send(k:0000:fffd:0004 k:0000:fffd:0006)", "pause(10)"}));
    }

    void drag()
    {
        FakeDesktop fake;
        QVERIFY(!desktopDragAndDrop(fake, 0, 0, 100, 7));
        const std::vector<std::string> calls = fake.calls();
        QStringList expected = {"cursor(0,0)", "pause(50)", "send(m:0002:0)", "pause(100)"};
        for (int i = 1; i <= 15; ++i)
            expected << QString("cursor(%1,%2)").arg(100 * i / 15).arg(7 * i / 15) << "pause(15)";
        expected << "pause(50)"
                 << "send(m:0004:0)";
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
        QCOMPARE(midway.calls().back(), std::string("send(m:0004:0)"));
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
        QTest::addColumn<QString>("expected");
        const QString k8 = QString(8000, 'x');
        QTest::newRow("trailing CRLF removed") << QStringList{"a\r\nb\r\n\r\n"} << "a\r\nb";
        QTest::newRow("CRLF split over chunks") << QStringList{"a\r", "\n", "\r\n"} << "a";
        QTest::newRow("only newlines") << QStringList{"\n\r\n"} << "";
        QTest::newRow("empty") << QStringList{} << "";
        QTest::newRow("exactly 8000") << QStringList{k8} << k8;
        QTest::newRow("8000 then newlines") << QStringList{k8, "\n\n\n"} << k8;
        QTest::newRow("9000") << QStringList{k8, QString(1000, 'y')} << k8 + "\n[... abgeschnitten]";
        QTest::newRow("8001 after trim") << QStringList{k8 + "z\n"} << k8 + "\n[... abgeschnitten]";
        QTest::newRow("newline inside then text")
            << QStringList{QString(7999, 'x'), "\n\n", "q"} << QString(7999, 'x') + "\n\n[... abgeschnitten]";
    }
    void shellOutput()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QString, expected);
        ShellOutputCollector c;
        for (const QString& chunk : chunks)
            c.append(chunk.toStdString());
        QCOMPARE(QString::fromStdString(c.finish()), expected);
    }

    void shellOutputMemoryStaysBounded()
    {
        ShellOutputCollector c;
        const std::string chunk(1 << 16, 'a');
        for (int i = 0; i < 160; ++i) // 10 MiB
            c.append(chunk);
        const std::string out = c.finish();
        QCOMPARE(out.size(), kShellOutputLimit + kShellTruncationMarker.size());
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
