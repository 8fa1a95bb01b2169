// The configuration and the history when the machine around them fails: a damaged file, a full disk,
// a read-only or vanished folder. Real files on real (small) file systems.

#include "config/broken_file.h"
#include "config/config.h"
#include "config/conversation.h"
#include "config/history.h"
#include "config/shared_config.h"
#include "support/files.h"
#include "support/test_env.h"

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/mount.h>
#include <unistd.h>

using namespace quorax;
using quorax::test::LogCapture;
using quorax::test::readAll;
using quorax::test::writeAll;
using namespace std::chrono_literals;

namespace {

// The names in dir, sorted.
QStringList namesIn(const std::filesystem::path& dir)
{
    QStringList names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names << QString::fromStdString(entry.path().filename().string());
    names.sort();
    return names;
}

// The copies of name set aside in dir.
std::vector<std::filesystem::path> brokenCopies(const std::filesystem::path& dir, const std::string& name)
{
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(name + ".broken-"))
            copies.push_back(entry.path());
    return copies;
}

std::vector<std::string> statusTexts(const Conversation& c)
{
    std::vector<std::string> texts;
    for (const ChatMessage& m : c.messages())
        if (m.Role == kRoleStatus)
            texts.push_back(m.Text);
    return texts;
}

// A tmpfs of its own on dir, for the one test: a disk that really fills up and a file system that
// really is read-only. Only the superuser may mount one.
class SmallFileSystem
{
public:
    explicit SmallFileSystem(const std::filesystem::path& dir) : m_dir(dir)
    {
        if (::mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0)
            m_mounted = true;
        else
            m_error = std::strerror(errno);
    }
    ~SmallFileSystem()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        if (m_mounted)
            ::umount2(m_dir.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }

    // Writes a filler file until the file system has no block left; true when it is full.
    bool fill()
    {
        m_filler = ::open((m_dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_filler < 0)
            return false;
        const std::string block(512, 'f');
        for (;;) {
            if (::write(m_filler, block.data(), block.size()) < 0)
                return errno == ENOSPC;
        }
    }
    // Frees what fill() took.
    void makeRoom()
    {
        ::close(m_filler);
        m_filler = -1;
        std::filesystem::remove(m_dir / "filler");
    }
    bool setReadOnly(bool readOnly)
    {
        return ::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0),
                       "size=64k,mode=0755") == 0;
    }

private:
    std::filesystem::path m_dir;
    bool m_mounted = false;
    std::string m_error;
    int m_filler = -1;
};

const char* const kHistory = "[{\"role\": \"user\", \"text\": \"Hallo\", \"time\": 1000},"
                             " {\"role\": \"quorax\", \"text\": \"Guten Tag\", \"time\": 2000}]";

} // namespace

class TstFileFaults : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The data folder sits in a folder of its own, where a small file system may be mounted.
    std::filesystem::path mountPoint() const { return test::toPath(m_dir) / "mnt"; }
    std::filesystem::path dir() const { return mountPoint() / "data"; }

    // Mounts a small file system with an empty data folder into fs; false when only the superuser
    // could.
    bool mountSmall(std::optional<SmallFileSystem>& fs) const
    {
        if (::geteuid() != 0)
            return false;
        fs.emplace(mountPoint());
        if (fs->mounted())
            std::filesystem::create_directories(dir());
        return true;
    }

    // Loads the file the row names: the configuration or the history, with its notice.
    static std::string load(bool config, const std::filesystem::path& path, bool* empty)
    {
        std::string notice;
        if (config)
            *empty = loadConfigFrom(path, &notice) == Config();
        else
            *empty = loadHistoryFrom(path, &notice).empty();
        return notice;
    }

private slots:
    void init()
    {
        std::filesystem::remove_all(mountPoint());
        std::filesystem::create_directories(dir());
    }

    void brokenFileIsSetAside_data()
    {
        QTest::addColumn<bool>("config");
        QTest::addColumn<QByteArray>("content");

        const QByteArray goodConfig = QByteArray::fromStdString(*encodeConfig(Config()));
        QTest::newRow("config: truncated") << true << goodConfig.left(goodConfig.size() / 2);
        QTest::newRow("config: cut after the last value") << true << goodConfig.chopped(2);
        QTest::newRow("config: not JSON") << true << QByteArray("server_url = wss://example.org/ws\n");
        QTest::newRow("config: binary") << true << QByteArray("\x00\x01\xfe\xff{\x89PNG", 9);
        QTest::newRow("config: trailing garbage") << true << QByteArray("{\"window_w\": 800} x");
        QTest::newRow("config: array") << true << QByteArray("[{\"window_w\": 800}]");
        QTest::newRow("config: string") << true << QByteArray("\"window_w\"");
        QTest::newRow("config: number") << true << QByteArray("42");
        QTest::newRow("config: null") << true << QByteArray("null");
        QTest::newRow("config: empty file") << true << QByteArray();
        QTest::newRow("config: zero bytes of a lost write") << true << QByteArray(700, '\0');
        QTest::newRow("config: too large")
            << true << QByteArray("{\"mic_name\": \"") + QByteArray(5 * 1024 * 1024, 'x') + QByteArray("\"}");

        QTest::newRow("history: truncated") << false << QByteArray(kHistory).left(60);
        QTest::newRow("history: not JSON") << false << QByteArray("Hallo\nGuten Tag\n");
        QTest::newRow("history: object") << false << QByteArray("{\"role\": \"user\", \"text\": \"a\"}");
        QTest::newRow("history: wrong type of a value")
            << false << QByteArray("[{\"role\": \"user\", \"text\": \"a\", \"time\": \"gestern\"}]");
        QTest::newRow("history: element not an object") << false << QByteArray("[{\"role\": \"user\"}, 5]");
        QTest::newRow("history: empty file") << false << QByteArray();
        QTest::newRow("history: binary") << false << QByteArray("\x89PNG\r\n\x1a\n\x00\x00", 10);
    }
    void brokenFileIsSetAside()
    {
        QFETCH(bool, config);
        QFETCH(QByteArray, content);
        const std::string name = config ? "config.json" : "messages.json";
        const std::filesystem::path path = dir() / name;
        writeAll(path, content.toStdString());
        // An earlier copy from another day stays as it is.
        const std::filesystem::path earlier = dir() / (name + ".broken-20200101-000000");
        writeAll(earlier, "früher");

        LogCapture log;
        bool empty = false;
        const std::string notice = load(config, path, &empty);
        QVERIFY(empty);

        QVERIFY(!std::filesystem::exists(path));
        QCOMPARE(readAll(earlier), std::string("früher"));
        std::vector<std::filesystem::path> copies = brokenCopies(dir(), name);
        std::erase(copies, earlier);
        QCOMPARE(copies.size(), std::size_t(1));
        const std::string copy = copies[0].filename().string();
        QVERIFY2(QRegularExpression(QStringLiteral("^%1\\.broken-\\d{8}-\\d{6}$")
                                        .arg(QRegularExpression::escape(QString::fromStdString(name))))
                     .match(QString::fromStdString(copy))
                     .hasMatch(),
                 copy.c_str());
        QVERIFY(readAll(copies[0]) == content.toStdString());

        const std::string expected =
            config ? "⚠ Die Einstellungen waren beschädigt und wurden als " + copy +
                         " beiseitegelegt; es gelten die Standardwerte."
                   : "⚠ Der Chatverlauf war beschädigt und wurde als " + copy + " beiseitegelegt.";
        QCOMPARE(notice, expected);
        QCOMPARE(log.lines().size(), std::size_t(1));
        QVERIFY2(log.joined().find(copy) != std::string::npos, log.joined().c_str());
        QVERIFY(log.joined().starts_with(config ? "[config] " : "[history] "));

        // The start goes on: a configuration without a file is a first start, and the next save
        // writes a fresh file beside the copy.
        if (config) {
            QVERIFY(Config().isFirstStartAt(path));
            QVERIFY(!Config().saveTo(path));
            QVERIFY(loadConfigFrom(path) == Config());
        } else {
            QVERIFY(!saveHistoryTo(path, {ChatMessage{kRoleUser, "neu", MessageTime(1ms)}}));
            QCOMPARE(loadHistoryFrom(path).size(), std::size_t(1));
        }
        QVERIFY(readAll(copies[0]) == content.toStdString());
    }

    // What the loaders have always read leniently is no damage: the file stays where it is.
    void tolerableFileStays_data()
    {
        QTest::addColumn<bool>("config");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("config: unknown key")
            << true << QByteArray("{\"foo\": {\"bar\": [1]}, \"avatar_x\": -7}");
        QTest::newRow("config: one value of a wrong type")
            << true << QByteArray("{\"dialog_mode\": \"false\", \"window_w\": 800}");
        QTest::newRow("config: rules not an object") << true << QByteArray("{\"desktop_rules\": \"deny\"}");
        QTest::newRow("config: invalid UTF-8") << true << QByteArray("{\"mic_name\": \"M\xff\"}");
        QTest::newRow("config: empty object") << true << QByteArray("{}");
        QTest::newRow("history: null") << false << QByteArray("null");
        QTest::newRow("history: empty array") << false << QByteArray("[]");
        QTest::newRow("history: null element") << false << QByteArray("[null]");
        QTest::newRow("history: messages") << false << QByteArray(kHistory);
    }
    void tolerableFileStays()
    {
        QFETCH(bool, config);
        QFETCH(QByteArray, content);
        const std::filesystem::path path = dir() / (config ? "config.json" : "messages.json");
        writeAll(path, content.toStdString());
        bool empty = false;
        QCOMPARE(load(config, path, &empty), std::string());
        QVERIFY(readAll(path) == content.toStdString());
        QCOMPARE(namesIn(dir()), QStringList{QString::fromStdString(path.filename().string())});
    }

    // A file that cannot be read at all is no proof of damage: it stays, the defaults apply.
    void unreadableFileStays()
    {
        const std::filesystem::path path = dir() / "config.json";
        std::filesystem::create_directory(path);
        std::string notice;
        QVERIFY(loadConfigFrom(path, &notice) == Config());
        QVERIFY(loadHistoryFrom(path, &notice).empty());
        QCOMPARE(notice, std::string());
        QVERIFY(std::filesystem::is_directory(path));
    }

    void copyNameTakesTheNextCounter()
    {
        const QByteArray previous = qgetenv("TZ");
        qputenv("TZ", "UTC");
        tzset();
        const auto when = std::chrono::system_clock::time_point(1797452100s); // 2026-12-16 20:15:00 UTC
        const std::filesystem::path path = dir() / "config.json";
        QCOMPARE(brokenFileName(path, when, 1), dir() / "config.json.broken-20261216-201500");
        QCOMPARE(brokenFileName(path, when, 3), dir() / "config.json.broken-20261216-201500-3");

        writeAll(dir() / "config.json.broken-20261216-201500", "eins");
        writeAll(dir() / "config.json.broken-20261216-201500-2", "zwei");
        writeAll(path, "drei");
        const Result<std::filesystem::path> copy = setAsideBrokenFile(path, when);
        QVERIFY(copy.ok());
        QCOMPARE(*copy, dir() / "config.json.broken-20261216-201500-3");
        QCOMPARE(readAll(dir() / "config.json.broken-20261216-201500"), std::string("eins"));
        QCOMPARE(readAll(dir() / "config.json.broken-20261216-201500-2"), std::string("zwei"));
        QCOMPARE(readAll(*copy), std::string("drei"));
        QVERIFY(!std::filesystem::exists(path));

        // Nothing to move: an error, and nothing is created.
        QVERIFY(!setAsideBrokenFile(path, when).ok());
        QCOMPARE(namesIn(dir()).size(), 3);

        qputenv("TZ", previous);
        tzset();
    }

    // A damaged history shows in the chat as one status message; the status message is not saved.
    void conversationTellsOfABrokenHistory()
    {
        const std::filesystem::path path = dir() / "messages.json";
        writeAll(path, "[{\"role\": \"user\", \"text\": \"abgeschni");
        Conversation c(path);
        QVERIFY(!c.LoadHistory());
        const std::vector<std::string> status = statusTexts(c);
        QCOMPARE(status.size(), std::size_t(1));
        QVERIFY2(
            status[0].starts_with("⚠ Der Chatverlauf war beschädigt und wurde als messages.json.broken-"),
            status[0].c_str());
        QCOMPARE(c.messages().size(), std::size_t(1));
        c.flushHistory();
        QCOMPARE(readAll(path), std::string("null"));
        QCOMPARE(brokenCopies(dir(), "messages.json").size(), std::size_t(1));
    }

    // A full disk, a read-only file system, a folder deleted while the program runs: each save fails
    // and leaves the old file whole, the chat says so once, the conversation goes on, and the first
    // save after the fault is gone writes everything.
    void historySaveFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("disk full") << "full";
        QTest::newRow("read-only file system") << "read-only";
        QTest::newRow("folder deleted") << "deleted";
    }
    void historySaveFaults()
    {
        QFETCH(QString, fault);
        std::optional<SmallFileSystem> fs;
        if (fault != "deleted") {
            if (!mountSmall(fs))
                QSKIP("only the superuser can mount a small file system");
            QVERIFY2(fs->mounted(), fs->error().c_str());
        }
        const std::filesystem::path path = dir() / "messages.json";
        writeAll(path, kHistory);

        Conversation c(path);
        QVERIFY(c.LoadHistory());
        c.AddMessage(kRoleUser, "vor dem Fehler");
        c.flushHistory();
        const std::string before = readAll(path);
        QCOMPARE(loadHistoryFrom(path).size(), std::size_t(3));

        if (fault == "full")
            QVERIFY(fs->fill());
        else if (fault == "read-only")
            QVERIFY(fs->setReadOnly(true));
        else
            std::filesystem::remove_all(dir());

        LogCapture log;
        for (int i = 0; i < 5; ++i) {
            c.AddMessage(kRoleUser, "Frage " + std::to_string(i));
            c.AppendToLast("Antwort " + std::to_string(i));
            c.flushHistory();
        }
        const std::vector<std::string> status = statusTexts(c);
        QCOMPARE(status.size(), std::size_t(1));
        QVERIFY2(status[0].starts_with("⚠ Der Chatverlauf kann nicht gespeichert werden ("),
                 status[0].c_str());
        const char* reason = fault == "full"        ? "Kein Speicherplatz mehr frei"
                             : fault == "read-only" ? "Dateisystem ist schreibgeschützt"
                                                    : "Datei oder Ordner nicht gefunden";
        QVERIFY2(status[0].find(reason) != std::string::npos, status[0].c_str());
        QCOMPARE(log.lines().size(), std::size_t(1));
        QCOMPARE(c.messages().size(), std::size_t(3 + 10 + 1));
        if (fault == "deleted") {
            QVERIFY(!std::filesystem::exists(dir()));
        } else {
            QCOMPARE(readAll(path), before);
            QCOMPARE(namesIn(dir()), QStringList{"messages.json"});
        }

        if (fault == "full")
            fs->makeRoom();
        else if (fault == "read-only")
            QVERIFY(fs->setReadOnly(false));
        else
            std::filesystem::create_directories(dir());
        c.AddMessage(kRoleUser, "wieder da");
        c.flushHistory();
        const std::vector<ChatMessage> saved = loadHistoryFrom(path);
        QCOMPARE(saved.size(), std::size_t(3 + 10 + 1));
        QCOMPARE(saved.back().Text, std::string("wieder da"));
        QCOMPARE(saved[3].Text, std::string("Frage 0"));
        QVERIFY2(log.joined().find("[history] Wieder gespeichert") != std::string::npos,
                 log.joined().c_str());

        // A new fault is told again.
        std::filesystem::remove_all(dir());
        c.AddMessage(kRoleUser, "weg");
        c.flushHistory();
        QCOMPARE(statusTexts(c).size(), std::size_t(2));
        std::filesystem::create_directories(dir());
    }

    // The same faults for the configuration: save and commit fail with the file untouched, the
    // handler hears of the first failure of a run only, and saving works again afterwards.
    void configSaveFaults_data() { historySaveFaults_data(); }
    void configSaveFaults()
    {
        QFETCH(QString, fault);
        std::optional<SmallFileSystem> fs;
        if (fault != "deleted") {
            if (!mountSmall(fs))
                QSKIP("only the superuser can mount a small file system");
            QVERIFY2(fs->mounted(), fs->error().c_str());
        }
        const std::filesystem::path path = dir() / "config.json";
        SharedConfig cfg(Config(), path);
        std::vector<std::string> told;
        cfg.setSaveFailureHandler([&](const Error& err) { told.push_back(configSaveFailedNotice(err)); });
        QVERIFY(!cfg.change([](Config& c) { c.WindowW = 500; }));
        const std::string before = readAll(path);

        if (fault == "full")
            QVERIFY(fs->fill());
        else if (fault == "read-only")
            QVERIFY(fs->setReadOnly(true));
        else
            std::filesystem::remove_all(dir());

        QVERIFY(cfg.change([](Config& c) { c.WindowW = 600; }).failed());
        QVERIFY(cfg.commit([](Config& c) { c.DialogMode = false; }).failed());
        QVERIFY(cfg.save().failed());
        QCOMPARE(cfg.get().WindowW, 600); // kept in memory
        QVERIFY(cfg.get().DialogMode);    // a failed commit changes nothing
        QCOMPARE(told.size(), std::size_t(1));
        QVERIFY2(told[0].starts_with("⚠ Die Einstellungen können nicht gespeichert werden ("),
                 told[0].c_str());
        if (fault != "deleted")
            QCOMPARE(readAll(path), before);

        if (fault == "full")
            fs->makeRoom();
        else if (fault == "read-only")
            QVERIFY(fs->setReadOnly(false));
        else
            std::filesystem::create_directories(dir());
        QVERIFY(!cfg.commit([](Config& c) { c.DialogMode = false; }));
        const Config saved = loadConfigFrom(path);
        QCOMPARE(saved.WindowW, 600);
        QVERIFY(!saved.DialogMode);
        QCOMPARE(told.size(), std::size_t(1));

        // A new run of failures is told again; without a handler nothing is called.
        std::filesystem::remove_all(dir());
        QVERIFY(cfg.save().failed());
        QCOMPARE(told.size(), std::size_t(2));
        cfg.setSaveFailureHandler({});
        std::filesystem::create_directories(dir());
        QVERIFY(!cfg.save());
        std::filesystem::remove_all(dir());
        QVERIFY(cfg.save().failed());
        QCOMPARE(told.size(), std::size_t(2));
        std::filesystem::create_directories(dir());
    }

    // A configuration that cannot be moved aside (its folder is read-only) is still no reason to
    // fail: the defaults apply and the notice says the file stays.
    void brokenConfigInReadOnlyFolder()
    {
        if (::geteuid() != 0)
            QSKIP("only the superuser can mount a small file system");
        std::optional<SmallFileSystem> fs;
        if (!mountSmall(fs))
            QSKIP("only the superuser can mount a small file system");
        QVERIFY2(fs->mounted(), fs->error().c_str());
        const std::filesystem::path path = dir() / "config.json";
        writeAll(path, "{\"window_w\": ");
        writeAll(dir() / "messages.json", "[{");
        QVERIFY(fs->setReadOnly(true));
        std::string notice;
        QVERIFY(loadConfigFrom(path, &notice) == Config());
        QVERIFY2(notice.starts_with("⚠ Die Einstellungen sind beschädigt und konnten nicht beiseitegelegt "
                                    "werden ("),
                 notice.c_str());
        QVERIFY(notice.ends_with("es gelten die Standardwerte."));
        QVERIFY(loadHistoryFrom(dir() / "messages.json", &notice).empty());
        QVERIFY2(
            notice.starts_with("⚠ Der Chatverlauf ist beschädigt und konnte nicht beiseitegelegt werden ("),
            notice.c_str());
        QCOMPARE(readAll(path), std::string("{\"window_w\": "));
        QVERIFY(fs->setReadOnly(false));
    }
};

QTEST_GUILESS_MAIN(TstFileFaults)
#include "tst_file_faults.moc"
