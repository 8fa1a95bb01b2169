#include "core/base64.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_input_record.h"
#include "platform/windows/win_keyboard_layouts.h"
#include "platform/windows/win_scripts.h"
#include "platform/windows/win_text.h"

#include <QRegularExpression>
#include <QtTest>

#include <limits>
#include <set>

using namespace quorax;
using namespace quorax::platform;

namespace {

QByteArray bytesOf(const InputEvent& e)
{
    QByteArray out;
    for (const WinInputBytes& b : winInputRecords(std::span(&e, 1)))
        out += QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
    return out;
}

QByteArray hex(const char* h)
{
    return QByteArray::fromHex(h);
}

} // namespace

// The parts of the Windows layer that need no Windows: record bytes, command lines, text conversion.
class TstWinPortable : public QObject
{
    Q_OBJECT

private slots:
    void inputRecordBytes_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("expected");
        // type | filler | union (32 bytes), one record after the other
        QTest::newRow("left down")
            << 0
            << hex("00000000 00000000 00000000 00000000 00000000 02000000 00000000 00000000 "
                   "0000000000000000");
        QTest::newRow("wheel down 3") << 1
                                      << hex("00000000 00000000 00000000 00000000 98feffff 00080000 00000000 "
                                             "00000000 0000000000000000");
        QTest::newRow("ctrl up")
            << 2
            << hex("01000000 00000000 1100 0000 02000000 00000000 00000000 0000000000000000 "
                   "0000000000000000");
        QTest::newRow("emoji: surrogate pair, each unit down and up")
            << 3
            << hex("01000000 00000000 0000 3dd8 04000000 00000000 00000000 0000000000000000 0000000000000000 "
                   "01000000 00000000 0000 3dd8 06000000 00000000 00000000 0000000000000000 0000000000000000 "
                   "01000000 00000000 0000 00de 04000000 00000000 00000000 0000000000000000 0000000000000000 "
                   "01000000 00000000 0000 00de 06000000 00000000 00000000 0000000000000000 "
                   "0000000000000000");
        QTest::newRow("wheel saturates")
            << 4
            << hex("00000000 00000000 00000000 00000000 01000080 00080000 00000000 00000000 "
                   "0000000000000000");
        QTest::newRow("letter key down: its virtual key")
            << 5
            << hex("01000000 00000000 5400 0000 00000000 00000000 00000000 0000000000000000 "
                   "0000000000000000");
        QTest::newRow("right wheel")
            << 6
            << hex("00000000 00000000 00000000 00000000 78000000 00100000 00000000 00000000 "
                   "0000000000000000");
        QTest::newRow("middle up")
            << 7
            << hex("00000000 00000000 00000000 00000000 00000000 40000000 00000000 00000000 "
                   "0000000000000000");
    }
    void inputRecordBytes()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, expected);
        const InputEvent events[] = {
            InputEvent::buttonDown(PointerButton::Left),
            InputEvent::wheel(WheelAxis::Vertical, -3),
            InputEvent::keyUp(Key::Control),
            InputEvent::typed(U'\U0001F600'),
            InputEvent::wheel(WheelAxis::Vertical, std::numeric_limits<std::int32_t>::min()),
            InputEvent::keyDown(letterKey('t')),
            InputEvent::wheel(WheelAxis::Horizontal, 1),
            InputEvent::buttonUp(PointerButton::Middle)};
        QCOMPARE(expected.size() % int(kWinInputSize), 0);
        QCOMPARE(bytesOf(events[kind]).toHex(' '), expected.toHex(' '));
    }

    void virtualKeys()
    {
        // The named keys, function keys, letters and digits map to distinct virtual keys.
        std::set<std::uint16_t> seen;
        for (int k = static_cast<int>(Key::Control); k <= static_cast<int>(Key::Digit9); ++k) {
            const std::uint16_t vk = winVirtualKey(static_cast<Key>(k));
            QVERIFY2(vk != 0, keyName(static_cast<Key>(k)).c_str());
            QVERIFY2(seen.insert(vk).second, keyName(static_cast<Key>(k)).c_str());
        }
        QCOMPARE(winVirtualKey(Key::F12), std::uint16_t(0x7B));
        QCOMPARE(winVirtualKey(Key::Super), std::uint16_t(0x5B));
        QCOMPARE(winVirtualKey(digitKey('9')), std::uint16_t('9'));
    }

    void arguments_data()
    {
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("plain") << "abc"
                               << "abc";
        QTest::newRow("empty") << ""
                               << "\"\"";
        QTest::newRow("blank") << "a b"
                               << "\"a b\"";
        QTest::newRow("tab") << "a\tb"
                             << "\"a\tb\"";
        QTest::newRow("quote") << "say \"hi\""
                               << "\"say \\\"hi\\\"\"";
        QTest::newRow("quote alone") << "a\"b"
                                     << "\"a\\\"b\"";
        QTest::newRow("backslashes before a quote") << "a\\\\\"b"
                                                    << "\"a\\\\\\\\\\\"b\"";
        QTest::newRow("trailing backslash quoted") << "C:\\Pfad mit\\"
                                                   << "\"C:\\Pfad mit\\\\\"";
        QTest::newRow("backslash without quoting") << "C:\\temp\\"
                                                   << "C:\\temp\\";
    }
    void arguments()
    {
        QFETCH(QString, arg);
        QFETCH(QString, escaped);
        QCOMPARE(QString::fromStdString(escapeWindowsArg(arg.toStdString())), escaped);
    }

    void commandLines()
    {
        QCOMPARE(windowsCommandLine({"powershell.exe", "-Command", "Write-Output 'a b'"}),
                 std::string("powershell.exe -Command \"Write-Output 'a b'\""));
        QCOMPARE(cmdExeCommandLine("dir \"C:\\Program Files\" & exit 3"),
                 std::string("cmd.exe /S /C \"dir \"C:\\Program Files\" & exit 3\""));
    }

    void recognitionScript()
    {
        const std::string script =
            sapiRecognitionScript("C:/Users/O'Brien/AppData/Local/Temp/quorax-stt-1.wav");
        QCOMPARE(
            script,
            std::string(
                "\n"
                "Add-Type -AssemblyName System.Speech\n"
                "$rec = New-Object System.Speech.Recognition.SpeechRecognitionEngine\n"
                "$rec.SetInputToWaveFile('C:\\Users\\O''Brien\\AppData\\Local\\Temp\\quorax-stt-1.wav')\n"
                "$g = New-Object System.Speech.Recognition.DictationGrammar\n"
                "$rec.LoadGrammar($g)\n"
                "$rec.BabbleTimeout = [TimeSpan]::FromSeconds(0)\n"
                "$rec.InitialSilenceTimeout = [TimeSpan]::FromSeconds(1)\n"
                "$rec.EndSilenceTimeout = [TimeSpan]::FromSeconds(0)\n"
                "try {\n"
                "    $r = $rec.Recognize()\n"
                "    if ($r -ne $null) { Write-Output $r.Text }\n"
                "} catch {}\n"
                "$rec.Dispose()\n"));
    }

    void speechScripts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("voice");
        QTest::addColumn<QString>("script");
        const QString head =
            "Add-Type -AssemblyName System.Speech -ErrorAction SilentlyContinue; $v = New-Object "
            "System.Speech.Synthesis.SpeechSynthesizer; $v.Rate = 1; ";
        QTest::newRow("plain") << "Hallo Welt."
                               << "" << head + "$v.Speak('Hallo Welt.')";
        QTest::newRow("quotes and line feeds") << "Das ist's\nok  so"
                                               << "de-DE-KatjaNeural" << head + "$v.Speak('Das ist s ok so')";
        QTest::newRow("sapi voice")
            << "Hi"
            << "sapi:Microsoft Hedda's Desktop"
            << head + "try { $v.SelectVoice('Microsoft Heddas Desktop') } catch {}; $v.Speak('Hi')";
        QTest::newRow("empty sapi voice") << "Hi"
                                          << "sapi:'" << head + "$v.Speak('Hi')";
    }
    void speechScripts()
    {
        QFETCH(QString, text);
        QFETCH(QString, voice);
        QFETCH(QString, script);
        QCOMPARE(QString::fromStdString(sapiSpeakScript(text.toStdString(), voice.toStdString())), script);
    }

    void otherScripts()
    {
        QCOMPARE(sapiTestVoiceScript("sapi:Anna"),
                 std::string(
                     "Add-Type -AssemblyName System.Speech -EA SilentlyContinue; $v=New-Object "
                     "System.Speech.Synthesis.SpeechSynthesizer; $v.Rate=1; try { $v.SelectVoice('Anna') } "
                     "catch {}; $v.Speak('Hallo, ich bin Quorax.')"));
        QCOMPARE(beepScript(), std::string("[System.Console]::Beep(440, 350); Start-Sleep -Milliseconds 80; "
                                           "[System.Console]::Beep(550, 200)"));
        QCOMPARE(mciOpenCommand("C:/Temp/quorax_tts_1.mp3"),
                 std::string("open \"C:\\Temp\\quorax_tts_1.mp3\" type mpegvideo alias quorax_tts"));
        QCOMPARE(powerShellCommandLine("$v.Speak('a \"b\"')"),
                 std::string("powershell.exe -NoProfile -NonInteractive -WindowStyle Hidden -Command "
                             "\"$v.Speak('a \\\"b\\\"')\""));
    }

    void updater()
    {
        const std::string script = updaterScript("C:\\Programme\\Quorax 100%\\quorax.exe",
                                                 "C:\\Programme\\Quorax 100%\\quorax_old.exe",
                                                 "C:\\Programme\\Quorax 100%\\quorax_new.exe");
        QCOMPARE(script,
                 std::string("@echo off\n"
                             "chcp 65001 >nul\n"
                             "timeout /t 2 /nobreak >nul\n"
                             ":waitloop\n"
                             "tasklist /fi \"imagename eq quorax.exe\" 2>nul | find /i \"quorax.exe\" >nul\n"
                             "if not errorlevel 1 (\n"
                             "    timeout /t 1 /nobreak >nul\n"
                             "    goto waitloop\n"
                             ")\n"
                             "move /y \"C:\\Programme\\Quorax 100%%\\quorax.exe\" "
                             "\"C:\\Programme\\Quorax 100%%\\quorax_old.exe\" >nul\n"
                             "move /y \"C:\\Programme\\Quorax 100%%\\quorax_new.exe\" "
                             "\"C:\\Programme\\Quorax 100%%\\quorax.exe\" >nul\n"
                             "start \"\" \"C:\\Programme\\Quorax 100%%\\quorax.exe\"\n"
                             "timeout /t 3 /nobreak >nul\n"
                             "del \"C:\\Programme\\Quorax 100%%\\quorax_old.exe\" >nul 2>&1\n"
                             "del \"%~f0\"\n"));
        QCOMPARE(std::count(script.begin(), script.end(), '\n'), 15);
        QVERIFY(script.find('\r') == std::string::npos);
    }

    void utf16_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ascii") << QByteArray("abc") << "abc";
        QTest::newRow("umlaut euro") << QByteArray("\xc3\xa4\xe2\x82\xac") << QString::fromUtf8("ä€");
        QTest::newRow("above U+FFFF") << QByteArray("\xf0\x9f\x98\x80") << QString::fromUtf8("😀");
        QTest::newRow("invalid byte") << QByteArray("a\xffz") << QString::fromUtf8("a\uFFFDz");
        QTest::newRow("truncated sequence") << QByteArray("a\xe2\x82") << QString::fromUtf8("a\uFFFD\uFFFD");
        QTest::newRow("encoded surrogate")
            << QByteArray("\xed\xa0\x80") << QString::fromUtf8("\uFFFD\uFFFD\uFFFD");
    }
    void utf16()
    {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, expected);
        const std::wstring w = utf8ToWide(utf8.toStdString());
        QString units;
        for (wchar_t u : w)
            units.append(QChar(char16_t(u)));
        QCOMPARE(units, expected);
        QCOMPARE(QString::fromStdString(wideToUtf8(w.c_str(), w.size())), expected);
    }

    void unpairedSurrogateReadsAsReplacement()
    {
        const wchar_t units[] = {L'a', 0xD83D, L'b', 0xDE00, 0, L'x'};
        QCOMPARE(wideToUtf8(units), std::string("a\xef\xbf\xbd"
                                                "b\xef\xbf\xbd"));
    }

    // Keyboard layout identifiers under the names X11 gives the same layouts; one the table does not
    // know stays as it is.
    void keyboardLayoutNames_data()
    {
        QTest::addColumn<QString>("klid");
        QTest::addColumn<QString>("name");
        QTest::newRow("German") << "00000407"
                                << "de";
        QTest::newRow("Swiss German") << "00000807"
                                      << "ch";
        QTest::newRow("Swiss French, lower-case digits") << "0000100c"
                                                         << "ch(fr)";
        QTest::newRow("US") << "00000409"
                            << "us";
        QTest::newRow("US international") << "00020409"
                                          << "us(intl)";
        QTest::newRow("unknown: the identifier") << "00000429"
                                                 << "00000429";
        QTest::newRow("unknown, in upper case") << "a0000409"
                                                << "A0000409";
        QTest::newRow("none") << ""
                              << "";
    }
    void keyboardLayoutNames()
    {
        QFETCH(QString, klid);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(winKeyboardLayoutName(klid.toStdString())), name);
    }
    // Every identifier of the table is one as Windows writes it (eight upper-case hex digits), and
    // each is there once.
    void keyboardLayoutTable()
    {
        std::set<std::string_view> seen;
        for (const WinKeyboardLayout& layout : kWinKeyboardLayouts) {
            const QString klid = QString::fromLatin1(layout.klid.data(), qsizetype(layout.klid.size()));
            QVERIFY2(QRegularExpression("^[0-9A-F]{8}$").match(klid).hasMatch(), qPrintable(klid));
            QVERIFY2(seen.insert(layout.klid).second, qPrintable(klid));
            QVERIFY(!layout.name.empty());
        }
    }

    void base64Decoding_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << QByteArray("") << true;
        QTest::newRow("one byte") << QByteArray("Zg==") << true;
        QTest::newRow("two bytes") << QByteArray("Zm8=") << true;
        QTest::newRow("binary") << QByteArray("//79AD4/") << true;
        QTest::newRow("no padding") << QByteArray("Zg") << false;
        QTest::newRow("bad character") << QByteArray("Zm9v!A==") << false;
        QTest::newRow("padding inside") << QByteArray("Zg==Zg==") << false;
        QTest::newRow("lone padding") << QByteArray("Z=8=") << false;
    }
    void base64Decoding()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        const auto decoded = decodeBase64(text.toStdString());
        QCOMPARE(decoded.has_value(), valid);
        if (valid) {
            const QByteArray expected = QByteArray::fromBase64(text);
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(decoded->data()), int(decoded->size())),
                     expected);
            std::string again;
            appendBase64(again, *decoded);
            QCOMPARE(QByteArray::fromStdString(again), text);
        }
    }
};

QTEST_APPLESS_MAIN(TstWinPortable)
#include "tst_win_portable.moc"
