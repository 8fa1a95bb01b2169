#include "config/history.h"
#include "platform/app_dir.h"
#include "support/files.h"
#include "support/test_env.h"

#include <QtTest>

#include <fstream>
#include <sys/stat.h>

using namespace quorax;
using quorax::test::readAll;
using quorax::test::writeAll;
using namespace std::chrono_literals;

namespace {

ChatMessage msg(const char* role, std::string text, std::int64_t ms)
{
    return ChatMessage{role, std::move(text), MessageTime(std::chrono::milliseconds(ms))};
}

QByteArray encoded(const std::vector<ChatMessage>& messages)
{
    return QByteArray::fromStdString(encodeHistory(messages));
}

} // namespace

class TstHistory : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::filesystem::path file() const { return test::toPath(m_dir) / "messages.json"; }

private slots:
    // Damaged files are moved aside beside the file: each test starts with an empty folder.
    void init()
    {
        std::filesystem::remove_all(test::toPath(m_dir));
        std::filesystem::create_directories(test::toPath(m_dir));
    }

    void smallHistoryWritesTheGoldenFile()
    {
        const std::vector<ChatMessage> messages{
            msg("user", "Hallo <Quorax> & \"du\"", 1776321857123),
            msg("status", "⏳ Denke nach…", 1776321857500),
            msg("quorax", "Grüße\nZeile 2 😀\tEnde", 1776321858000),
        };
        QVERIFY(!saveHistoryTo(file(), messages));
        const std::string golden = readAll(std::filesystem::path(GOLDEN_DIR) / "small_history.json");
        QCOMPARE(QByteArray::fromStdString(readAll(file())), QByteArray::fromStdString(golden));
        struct stat st
        {};
        ::stat(file().c_str(), &st);
        QCOMPARE(st.st_mode & 0777, 0644u);

        const std::vector<ChatMessage> loaded = loadHistoryFrom(file());
        QCOMPARE(loaded.size(), std::size_t(2));
        QVERIFY(loaded[0] == messages[0]);
        QVERIFY(loaded[1] == messages[2]);
    }

    void keepsTheLastHundredDialogueMessages()
    {
        std::vector<ChatMessage> messages;
        std::vector<ChatMessage> dialogue;
        for (int i = 0; i < 150; ++i) {
            if (i % 5 == 0)
                messages.push_back(msg("status", "status " + std::to_string(i), i));
            messages.push_back(msg(i % 2 ? "quorax" : "user", "Nachricht " + std::to_string(i), 1000 + i));
            dialogue.push_back(messages.back());
        }
        QCOMPARE(messages.size(), std::size_t(180));
        QVERIFY(!saveHistoryTo(file(), messages));
        const std::vector<ChatMessage> loaded = loadHistoryFrom(file());
        QCOMPARE(loaded.size(), kMaxHistoryMessages);
        QVERIFY(std::equal(loaded.begin(), loaded.end(), dialogue.end() - 100));
        QCOMPARE(loaded.front().Text, std::string("Nachricht 50"));
        QCOMPARE(loaded.back().Text, std::string("Nachricht 149"));
    }

    void emptyHistoryIsNull()
    {
        QVERIFY(!saveHistoryTo(file(), {msg("status", "nur Status", 1), msg("status", "noch einer", 2)}));
        QCOMPARE(readAll(file()), std::string("null"));
        QVERIFY(loadHistoryFrom(file()).empty());
        QVERIFY(!saveHistoryTo(file(), {}));
        QCOMPARE(readAll(file()), std::string("null"));
    }

    void localTimeRoundTrip()
    {
        const QByteArray previous = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        tzset();
        const QDateTime local(QDate(2026, 4, 16), QTime(8, 44, 17, 123), Qt::LocalTime);
        QCOMPARE(local.toMSecsSinceEpoch(), Q_INT64_C(1776321857123));

        QVERIFY(!saveHistoryTo(file(), {msg("user", "Zeitpunkt", local.toMSecsSinceEpoch())}));
        QVERIFY(readAll(file()).find("\"time\": 1776321857123") != std::string::npos);
        const std::vector<ChatMessage> loaded = loadHistoryFrom(file());
        QCOMPARE(loaded.size(), std::size_t(1));
        const QDateTime back = QDateTime::fromMSecsSinceEpoch(loaded[0].Time.time_since_epoch().count());
        QCOMPARE(back.toLocalTime().date(), QDate(2026, 4, 16));
        QCOMPARE(back.toLocalTime().time(), QTime(8, 44, 17, 123));

        qputenv("TZ", previous);
        tzset();
    }

    void decoding_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray none = encoded({});
        QTest::newRow("wrong type time") << QByteArray(R"([{"role":"user","text":"a","time":"12"}])") << none;
        QTest::newRow("float time") << QByteArray(R"([{"role":"user","text":"a","time":1.5}])") << none;
        QTest::newRow("one bad element spoils all")
            << QByteArray(R"([{"role":"user","text":"a","time":1},{"role":"quorax","text":5}])") << none;
        QTest::newRow("element not an object") << QByteArray(R"([{"role":"user","text":"a"},"x"])") << none;
        QTest::newRow("object instead of array") << QByteArray(R"({"role":"user","text":"a"})") << none;
        QTest::newRow("other roles dropped")
            << QByteArray(R"([{"role":"status","text":"s","time":1},{"role":"User","text":"u","time":2},)"
                          R"({"role":"quorax","text":"q","time":3},{"role":"agent","text":"x","time":4}])")
            << encoded({msg("quorax", "q", 3)});
        QTest::newRow("missing time is the epoch")
            << QByteArray(R"([{"role":"user","text":"t"}])") << encoded({msg("user", "t", 0)});
        QTest::newRow("negative time") << QByteArray(R"([{"role":"user","text":"t","time":-1500}])")
                                       << encoded({msg("user", "t", -1500)});
        QTest::newRow("key case and unknown keys")
            << QByteArray(R"([{"ROLE":"user","Text":"x","TIME":5,"extra":[1,2]}])")
            << encoded({msg("user", "x", 5)});
        QTest::newRow("null element and null values")
            << QByteArray(R"([null,{"role":"user","text":null,"time":null}])")
            << encoded({msg("user", "", 0)});
        QTest::newRow("null document") << QByteArray("null") << none;
        QTest::newRow("syntax error") << QByteArray(R"([{"role":"user",)") << none;
        QTest::newRow("empty file") << QByteArray() << none;
        QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1a\n\x00\x00", 10) << none;
    }
    void decoding()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, expected);
        writeAll(this->file(), file.toStdString());
        QCOMPARE(encoded(loadHistoryFrom(this->file())), expected);
    }

    void malformedFileIsReplacedByNextSave()
    {
        writeAll(file(), R"([{"role":"user","text":"a","time":"kaputt"}])");
        std::vector<ChatMessage> messages = loadHistoryFrom(file());
        QVERIFY(messages.empty());
        messages.push_back(msg("user", "neu", 7));
        QVERIFY(!saveHistoryTo(file(), messages));
        QCOMPARE(loadHistoryFrom(file()).size(), std::size_t(1));
    }

    void historyPathIsBesideTheProgram()
    {
        setAppDirForTesting(test::toPath(m_dir));
        QCOMPARE(historyPath(), file());
        SaveHistory({msg("user", "über den Pfad", 1)});
        QCOMPARE(LoadHistory().size(), std::size_t(1));
        setAppDirForTesting({});
        QCOMPARE(historyPath().filename().string(), std::string("messages.json"));
    }

    void writerEndsWithTheLatestSnapshot()
    {
        HistoryWriter writer(file());
        std::vector<ChatMessage> messages;
        for (int i = 0; i < 400; ++i) {
            messages.push_back(msg(i % 2 ? "quorax" : "user", std::string(200, 'a' + i % 26), i));
            writer.post(messages);
        }
        writer.flush();
        QCOMPARE(encoded(loadHistoryFrom(file())),
                 encoded(std::vector<ChatMessage>(messages.end() - 100, messages.end())));

        // A streamed answer: the last message grows, every step posts a snapshot.
        for (int i = 0; i < 200; ++i) {
            messages.back().Text += " Wort";
            writer.post(messages);
        }
        writer.flush();
        QCOMPARE(loadHistoryFrom(file()).back().Text, messages.back().Text);
    }

    void writerSavesPendingWorkOnDestruction()
    {
        {
            HistoryWriter writer(file());
            writer.post({msg("user", "eins", 1)});
            writer.post({msg("user", "eins", 1), msg("quorax", "zwei", 2)});
        }
        QCOMPARE(loadHistoryFrom(file()).size(), std::size_t(2));
    }
};

QTEST_GUILESS_MAIN(TstHistory)
#include "tst_history.moc"
