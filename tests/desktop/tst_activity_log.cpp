#include "desktop/activity_log.h"
#include "desktop/desktop_halt.h"
#include "support/files.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <ctime>

using namespace quorax;
using quorax::test::readAll;
using quorax::test::writeAll;

namespace {

std::filesystem::path toPath(const QTemporaryDir& dir)
{
    return std::filesystem::path(dir.path().toStdString());
}

// 2026-12-16 08:01:02.345 UTC.
std::chrono::system_clock::time_point winterMorning()
{
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797408062345));
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

ActivityEntry shellEntry(int n, const std::string& cmdText = "echo hallo")
{
    DesktopCommand cmd;
    cmd.Action = "shell_exec";
    cmd.RequestID = "r-" + std::to_string(n);
    cmd.Cmd = cmdText;
    DesktopResult res;
    res.Output = "hallo\n";
    return makeActivityEntry(cmd, res, winterMorning(), std::chrono::milliseconds(n));
}

constexpr auto kPrivate = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

std::filesystem::perms permsOf(const std::filesystem::path& p)
{
    return std::filesystem::status(p).permissions() & std::filesystem::perms::mask;
}

} // namespace

// The log of the agent's desktop commands: what an entry keeps (and what it never keeps), the file's
// form, its rotation, its permissions and its survival of a killed writer.
class TstActivityLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("TZ", "Europe/Berlin");
        ::tzset();
    }

    void localTimeWithOffset()
    {
        QCOMPARE(activityTime(winterMorning()), std::string("2026-12-16T09:01:02.345+01:00"));
        // Summer time: 2026-07-01 10:00:00.000 UTC.
        QCOMPARE(
            activityTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(1782900000000))),
            std::string("2026-07-01T12:00:00.000+02:00"));
    }

    // Each command becomes one line with these fields, exactly.
    void entries_data()
    {
        QTest::addColumn<QString>("command"); // "action|request_id|field=value|…"
        QTest::addColumn<QString>("result");  // "output|error|exit_code|data"
        QTest::addColumn<QString>("line");

        const QString t = QStringLiteral("{\"time\":\"2026-12-16T09:01:02.345+01:00\",");
        QTest::newRow("shell in full, output by length")
            << "shell_exec|r-1|cmd=ls -la /tmp && grep -r foo .|timeout_ms=1500"
            << "a\nb\n||3"
            << t + "\"request_id\":\"r-1\",\"action\":\"shell_exec\",\"kind\":\"shell\",\"args\":{\"cmd\":"
                   "\"ls -la /tmp && grep -r foo "
                   ".\",\"timeout_ms\":1500,\"output_length\":4},\"result\":\"ok\","
                   "\"exit_code\":3,\"duration_ms\":42,\"decision\":\"allowed\"}";
        QTest::newRow("shell ended by the stop")
            << "shell_exec|r-2|cmd=sleep 30" << QString("|%1|143").arg(QString::fromUtf8(kDesktopHaltedError))
            << t + "\"request_id\":\"r-2\",\"action\":\"shell_exec\",\"kind\":\"shell\",\"args\":{\"cmd\":"
                   "\"sleep "
                   "30\"},\"result\":\"error\",\"error\":\"Desktop-Steuerung vom Benutzer angehalten\","
                   "\"exit_code\":143,\"duration_ms\":42,\"decision\":\"cancelled\"}";
        QTest::newRow("url in full")
            << "open_url|r-3|url=https://example.org/suche?q=wetter&ort=köln"
            << "Geöffnet: https://example.org||0"
            << t + "\"request_id\":\"r-3\",\"action\":\"open_url\",\"kind\":\"open\",\"args\":{\"url\":"
                   "\"https://example.org/suche?q=wetter&ort=köln\",\"output\":\"Geöffnet: "
                   "https://example.org\"},"
                   "\"result\":\"ok\",\"duration_ms\":42,\"decision\":\"allowed\"}";
        QTest::newRow("typed text by length and preview")
            << "type_text|r-4|text=Sehr geehrte Damen und Herren"
            << "||0"
            << t + "\"request_id\":\"r-4\",\"action\":\"type_text\",\"kind\":\"input\",\"args\":{\"text_"
                   "length\":"
                   "29,\"text_preview\":\"Seh…\"},\"result\":\"ok\",\"duration_ms\":42,\"decision\":"
                   "\"allowed\"}";
        QTest::newRow("typed password by length only")
            << "type_text|r-5|text=Hunter2!Geheim"
            << "||0"
            << t + "\"request_id\":\"r-5\",\"action\":\"type_text\",\"kind\":\"input\",\"args\":{\"text_"
                   "length\":"
                   "14},\"result\":\"ok\",\"duration_ms\":42,\"decision\":\"allowed\"}";
        QTest::newRow("key sequence")
            << "key_press|r-6|key=ctrl+shift+escape"
            << "||0"
            << t + "\"request_id\":\"r-6\",\"action\":\"key_press\",\"kind\":\"input\",\"args\":{\"key_"
                   "length\":"
                   "17},\"result\":\"ok\",\"duration_ms\":42,\"decision\":\"allowed\"}";
        QTest::newRow("click") << "click|r-7|x=120|y=45.5|button=right"
                               << "Klick @ (120,45)||0"
                               << t + "\"request_id\":\"r-7\",\"action\":\"click\",\"kind\":\"input\","
                                      "\"args\":{\"x\":120.0,\"y\":"
                                      "45.5,\"button\":\"right\",\"output\":\"Klick @ "
                                      "(120,45)\"},\"result\":\"ok\",\"duration_ms\":42,"
                                      "\"decision\":\"allowed\"}";
        QTest::newRow("clipboard read: length and preview of what was read")
            << "clipboard_get|r-8"
            << "Mein Kontostand beträgt 1234 Euro||0"
            << t + "\"request_id\":\"r-8\",\"action\":\"clipboard_get\",\"kind\":\"clipboard\",\"args\":{"
                   "\"output_length\":33,\"output_preview\":\"Mei…\"},\"result\":\"ok\",\"duration_ms\":42,"
                   "\"decision\":\"allowed\"}";
        QTest::newRow("clipboard written: an API key by length only")
            << "clipboard_set|r-9|text=sk-live-abcdefghijklmnop"
            << "||0"
            << t + "\"request_id\":\"r-9\",\"action\":\"clipboard_set\",\"kind\":\"clipboard\",\"args\":{"
                   "\"text_length\":24},\"result\":\"ok\",\"duration_ms\":42,\"decision\":\"allowed\"}";
        QTest::newRow("screenshot by size")
            << "screenshot|r-10|scale_width=1280|scale_height=800"
            << QString("Bild 1280x720 (Bildschirm 1920x1080)||0|%1").arg(QString(400, 'A'))
            << t + "\"request_id\":\"r-10\",\"action\":\"screenshot\",\"kind\":\"screen\",\"args\":{"
                   "\"output\":"
                   "\"Bild 1280x720 (Bildschirm 1920x1080)\",\"scale_width\":1280,\"scale_height\":800,"
                   "\"data_bytes\":300},\"result\":\"ok\",\"duration_ms\":42,\"decision\":\"allowed\"}";
        QTest::newRow("window") << "move_window|r-11|text=Editor|x=10|y=20"
                                << "|Fenster nicht gefunden: Editor|0"
                                << t + "\"request_id\":\"r-11\",\"action\":\"move_window\",\"kind\":"
                                       "\"windows\",\"args\":{\"text\":"
                                       "\"Editor\",\"x\":10.0,\"y\":20.0},\"result\":\"error\",\"error\":"
                                       "\"Fenster nicht gefunden: "
                                       "Editor\",\"duration_ms\":42,\"decision\":\"allowed\"}";
        QTest::newRow("text set into a field by length and preview, the element by its id")
            << "ui_set_text|r-13|element=e12|text=Grüße aus Köln"
            << "Text gesetzt: e12 (text „Eingabe“), 14 Zeichen||0"
            << t + "\"request_id\":\"r-13\",\"action\":\"ui_set_text\",\"kind\":\"input\",\"args\":{"
                   "\"text_length\":14,\"text_preview\":\"Grü…\",\"element\":\"e12\",\"output_length\":50},"
                   "\"result\":\"ok\",\"duration_ms\":42,\"decision\":\"allowed\"}";
        QTest::newRow("element action")
            << "ui_click|r-14|element=e7"
            << "Aktion „click“ ausgeführt: e7 (push button „Senden“)||0"
            << t + "\"request_id\":\"r-14\",\"action\":\"ui_click\",\"kind\":\"input\",\"args\":{"
                   "\"element\":\"e7\",\"output\":\"Aktion „click“ ausgeführt: e7 (push button „Senden“)\"},"
                   "\"result\":\"ok\",\"duration_ms\":42,\"decision\":\"allowed\"}";
        QTest::newRow("UI tree by its length: it holds the texts on the screen")
            << "ui_tree|r-15|text=Editor|max_elements=50"
            << "{\"window\":{\"title\":\"Editor – Brief an die Bank\"},\"elements\":[]}||0"
            << t + "\"request_id\":\"r-15\",\"action\":\"ui_tree\",\"kind\":\"screen\",\"args\":{"
                   "\"text\":\"Editor\",\"max_elements\":50,\"output_length\":65},\"result\":\"ok\","
                   "\"duration_ms\":42,\"decision\":\"allowed\"}";
        QTest::newRow("unknown action")
            << "fly|r-12"
            << "|unbekannte Aktion: fly|0"
            << t + "\"request_id\":\"r-12\",\"action\":\"fly\",\"kind\":\"other\",\"args\":{},\"result\":"
                   "\"error\","
                   "\"error\":\"unbekannte Aktion: fly\",\"duration_ms\":42,\"decision\":\"allowed\"}";
    }

    void entries()
    {
        QFETCH(QString, command);
        QFETCH(QString, result);
        QFETCH(QString, line);

        const QStringList parts = command.split('|');
        DesktopCommand cmd;
        cmd.Action = parts[0].toStdString();
        cmd.RequestID = parts[1].toStdString();
        for (const QString& field : parts.mid(2)) {
            const QString key = field.section('=', 0, 0);
            const QString value = field.section('=', 1);
            const std::string v = value.toStdString();
            if (key == "cmd")
                cmd.Cmd = v;
            else if (key == "url")
                cmd.URL = v;
            else if (key == "text")
                cmd.Text = v;
            else if (key == "key")
                cmd.Key = v;
            else if (key == "button")
                cmd.Button = v;
            else if (key == "x")
                cmd.X = value.toDouble();
            else if (key == "y")
                cmd.Y = value.toDouble();
            else if (key == "timeout_ms")
                cmd.TimeoutMs = value.toLongLong();
            else if (key == "scale_width")
                cmd.ScaleWidth = value.toLongLong();
            else if (key == "scale_height")
                cmd.ScaleHeight = value.toLongLong();
            else if (key == "element")
                cmd.Element = v;
            else if (key == "max_elements")
                cmd.MaxElements = value.toLongLong();
            else
                QFAIL(qPrintable(key));
        }
        const QStringList r = result.split('|');
        DesktopResult res;
        res.Action = cmd.Action;
        res.RequestID = cmd.RequestID;
        res.Output = r[0].toStdString();
        res.Error = r[1].toStdString();
        res.ExitCode = r[2].toLongLong();
        if (r.size() > 3)
            res.Data = r[3].toStdString();

        const ActivityEntry entry =
            makeActivityEntry(cmd, res, winterMorning(), std::chrono::milliseconds(42));
        // Through the file, as the window reads it.
        QTemporaryDir dir;
        const std::filesystem::path file = toPath(dir) / "activity.jsonl";
        {
            ActivityLog log(file);
            log.record(entry);
        }
        const std::string written = readAll(file);
        QCOMPARE(QString::fromStdString(written), line + "\n");
        const std::vector<ActivityEntry> read = decodeActivityLines(written);
        QCOMPARE(read.size(), std::size_t(1));
        QVERIFY(read[0] == entry);

        // What is kept by length never appears whole, and a secret not even in part.
        for (const std::string& hidden : {cmd.Text, cmd.Key, res.Output}) {
            if (hidden.size() < 8 || cmd.Action == "click" || cmd.Action == "ui_click" ||
                cmd.Action == "open_url" || cmd.Action == "screenshot" || cmd.Action == "move_window")
                continue;
            QVERIFY2(written.find(hidden) == std::string::npos, hidden.c_str());
            if (looksSecret(hidden))
                QVERIFY2(written.find(hidden.substr(0, 3)) == std::string::npos, hidden.c_str());
        }
    }

    void secretsAndPreviews_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("preview");
        QTest::newRow("sentence") << "Hallo Welt, wie geht es?"
                                  << "Hal…";
        QTest::newRow("umlauts counted as characters") << "Übermorgen früh"
                                                       << "Übe…";
        QTest::newRow("line break is no line break") << "ab\ncdefgh"
                                                     << "ab …";
        QTest::newRow("short: nothing") << "ja"
                                        << "";
        QTest::newRow("password") << "Sommer2024!"
                                  << "";
        QTest::newRow("password with umlaut") << "Grüße#Zuhause9"
                                              << "";
        QTest::newRow("named password") << "mein passwort ist blau"
                                        << "";
        QTest::newRow("github token") << "ghp_abcdefghijklmnopqrstuvwxyz012345"
                                      << "";
        QTest::newRow("api key") << "sk-proj-AbCdEf"
                                 << "";
        QTest::newRow("jwt") << "eyJhbGciOiJIUzI1NiJ9.e30.abc"
                             << "";
        QTest::newRow("private key") << "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn"
                                     << "";
    }

    void secretsAndPreviews()
    {
        QFETCH(QString, text);
        QFETCH(QString, preview);
        QCOMPARE(QString::fromStdString(redactedPreview(text.toStdString())), preview);
    }

    // At the size limit the file becomes the older one; there are never more than the two, each
    // within the limit, and together they hold the newest entries without a gap.
    void rotatesAtTheLimit()
    {
        QTemporaryDir dir;
        const std::filesystem::path file = toPath(dir) / "activity.jsonl";
        const std::size_t lineSize = encodeActivityEntry(shellEntry(10)).size() + 1;
        const std::uint64_t limit = 10 * lineSize;
        {
            ActivityLog log(file, limit);
            QCOMPARE(log.olderPath(), toPath(dir) / "activity.1.jsonl");
            for (int i = 10; i < 45; ++i)
                log.record(shellEntry(i));
            const std::vector<ActivityEntry> last = log.recent(1000);
            QCOMPARE(last.size(), std::size_t(15)); // 40..44 in the new file, 30..39 in the older one
            for (std::size_t i = 0; i < last.size(); ++i)
                QCOMPARE(last[i].RequestID, "r-" + std::to_string(30 + i));
            const std::vector<ActivityEntry> three = log.recent(3);
            QCOMPARE(three.size(), std::size_t(3));
            QCOMPARE(three.back().RequestID, std::string("r-44"));
        }
        QCOMPARE(lines(readAll(file)).size(), std::size_t(5));
        QCOMPARE(lines(readAll(toPath(dir) / "activity.1.jsonl")).size(), std::size_t(10));
        QVERIFY(std::filesystem::file_size(file) <= limit);
        QVERIFY(std::filesystem::file_size(toPath(dir) / "activity.1.jsonl") <= limit);
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(toPath(dir)))
            ++files;
        QCOMPARE(files, std::size_t(2));
        QCOMPARE(permsOf(file), kPrivate);
        QCOMPARE(permsOf(toPath(dir) / "activity.1.jsonl"), kPrivate);

        // A later start goes on where the file stands, also with its limit.
        {
            ActivityLog log(file, limit);
            for (int i = 45; i < 51; ++i)
                log.record(shellEntry(i));
        }
        QCOMPARE(lines(readAll(file)).size(), std::size_t(1));
        QCOMPARE(lines(readAll(toPath(dir) / "activity.1.jsonl")).size(), std::size_t(10));
    }

    void fileIsPrivate()
    {
        QTemporaryDir dir;
        const std::filesystem::path file = toPath(dir) / "activity.jsonl";
        {
            ActivityLog log(file);
            log.record(shellEntry(1));
        }
        QCOMPARE(permsOf(file), kPrivate);
        // A file made readable by others becomes private again with the next entry.
        std::filesystem::permissions(file, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
        {
            ActivityLog log(file);
            log.record(shellEntry(2));
        }
        QCOMPARE(permsOf(file), kPrivate);
    }

    // Everything recorded before the log goes is in the file, in order.
    void endsWithEverythingWritten()
    {
        QTemporaryDir dir;
        const std::filesystem::path file = toPath(dir) / "activity.jsonl";
        {
            ActivityLog log(file);
            for (int i = 0; i < 300; ++i)
                log.record(shellEntry(i));
        }
        const std::vector<ActivityEntry> read = decodeActivityLines(readAll(file));
        QCOMPARE(read.size(), std::size_t(300));
        for (std::size_t i = 0; i < read.size(); ++i)
            QCOMPARE(read[i].RequestID, "r-" + std::to_string(i));
    }

    // A line torn by a killed writer is skipped, and the next entry still gets a line of its own.
    void tornLastLineIsSkipped()
    {
        QTemporaryDir dir;
        const std::filesystem::path file = toPath(dir) / "activity.jsonl";
        const std::string whole = encodeActivityEntry(shellEntry(1));
        const std::string torn = encodeActivityEntry(shellEntry(2));
        writeAll(file, whole + "\n" + torn.substr(0, torn.size() / 2));
        std::vector<ActivityEntry> read = decodeActivityLines(readAll(file));
        QCOMPARE(read.size(), std::size_t(1));
        ActivityLog log(file);
        log.record(shellEntry(3));
        read = log.recent(10);
        QCOMPARE(read.size(), std::size_t(2));
        QCOMPARE(read[0].RequestID, std::string("r-1"));
        QCOMPARE(read[1].RequestID, std::string("r-3"));
    }

    // A writer killed at any moment leaves files whose every line but perhaps the very last reads
    // back, within the limit, without a third file.
    void killedWriterLeavesAReadableLog()
    {
        QTemporaryDir dir;
        const std::filesystem::path file = toPath(dir) / "activity.jsonl";
        const std::filesystem::path older = toPath(dir) / "activity.1.jsonl";
        const std::uint64_t limit = 4096;
        long lastSeen = -1;
        int progressed = 0;
        for (int round = 0; round < 25; ++round) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(WRITE_LOOP_PROGRAM, {QString::fromStdString(file.string()), QString::number(limit)});
            QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
            QVERIFY(child.waitForReadyRead(10000));
            QCOMPARE(child.readLine().trimmed(), QByteArray("ready"));
            QThread::msleep(QRandomGenerator::global()->bounded(1, 30));
            ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(10000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);

            for (const std::filesystem::path& f : {older, file}) {
                if (!std::filesystem::exists(f))
                    continue;
                QVERIFY(std::filesystem::file_size(f) <= limit);
                QCOMPARE(permsOf(f), kPrivate);
                const std::vector<std::string> all = lines(readAll(f));
                for (std::size_t i = 0; i < all.size(); ++i) {
                    const bool last = f == file && i + 1 == all.size();
                    QVERIFY2(decodeActivityLine(all[i]) || last, all[i].c_str());
                }
            }
            ActivityLog reader(file, limit);
            const std::vector<ActivityEntry> read = reader.recent(100000);
            QVERIFY(!read.empty());
            const long newest = std::stol(read.back().RequestID.substr(5));
            progressed += newest != lastSeen;
            lastSeen = newest;
        }
        QVERIFY(progressed > 1);
        // The log did rotate; a kill between the rename and the new file leaves the older one alone.
        QVERIFY(std::filesystem::exists(older));
        for (const auto& e : std::filesystem::directory_iterator(toPath(dir)))
            QVERIFY2(e.path() == file || e.path() == older, e.path().c_str());
    }
};

QTEST_GUILESS_MAIN(TstActivityLog)
#include "tst_activity_log.moc"
