#include "config/config.h"
#include "config/shared_config.h"
#include "core/json_reader.h"
#include "platform/app_dir.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/test_env.h"

#include <QtTest>

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace quorax;
using quorax::test::LogCapture;
using quorax::test::PrivateUserConfig;
using quorax::test::readAll;
using quorax::test::writeAll;

namespace {

unsigned modeOf(const std::filesystem::path& p)
{
    struct stat st
    {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The encoded form of the defaults after `change`: rows of the decoding table compare whole records
// through it, so a wrong value in any field shows in the diff.
QByteArray expected(const std::function<void(Config&)>& change)
{
    Config cfg;
    change(cfg);
    return QByteArray::fromStdString(*encodeConfig(cfg));
}

QByteArray goldenDefault()
{
    return QByteArray::fromStdString(readAll(std::filesystem::path(GOLDEN_DIR) / "default_config.json"));
}

} // namespace

class TstConfig : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::filesystem::path file() const { return test::toPath(m_dir) / "config.json"; }

private slots:
    void init()
    {
        std::filesystem::remove_all(test::toPath(m_dir));
        std::filesystem::create_directories(test::toPath(m_dir));
    }

    void defaultsWriteTheGoldenFile()
    {
        QVERIFY(!Config().saveTo(file()));
        QCOMPARE(QByteArray::fromStdString(readAll(file())), goldenDefault());
        QCOMPARE(modeOf(file()), 0644u);
    }

    void noFileGivesDefaultsAndFirstStart()
    {
        const Config cfg = loadConfigFrom(file());
        QVERIFY(cfg == Config());
        QCOMPARE(cfg.VADThreshold, 150);
        QCOMPARE(cfg.ServerURL, std::string("wss://192.0.2.10/ws"));
        QVERIFY(cfg.isFirstStartAt(file()));
    }

    void configPathIsBesideTheProgram()
    {
        setAppDirForTesting(test::toPath(m_dir));
        QCOMPARE(configPath(), file());
        setAppDirForTesting({});
        QCOMPARE(configPath().filename().string(), std::string("config.json"));
        QCOMPARE(configPath().parent_path(),
                 std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()));
    }

    void lenientDecoding_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("only the key")
            << QByteArray(R"({"api_key":"k1"})") << expected([](Config& c) { c.APIKey = "k1"; });
        QTest::newRow("wrong type keeps that default only")
            << QByteArray(R"({"dialog_mode":"false","window_w":800,"mic_name":"USB"})")
            << expected([](Config& c) { c.WindowW = 800, c.MicName = "USB"; });
        QTest::newRow("letter case")
            << QByteArray("{\"Server_URL\":\"ws://h/ws\",\"DIALOG_MODE\":false,\"WakeWord\":\"hi\"}")
            << expected(
                   [](Config& c) { c.ServerURL = "ws://h/ws", c.DialogMode = false, c.WakeWord = "hi"; });
        QTest::newRow("null keeps default")
            << QByteArray(R"({"wakeword":null,"silence_ms":null,"window_h":1})")
            << expected([](Config& c) { c.WindowH = 1; });
        QTest::newRow("unknown keys") << QByteArray(R"({"foo":{"bar":[1]},"avatar_x":-7})")
                                      << expected([](Config& c) { c.AvatarX = -7; });
        QTest::newRow("float for integer")
            << QByteArray(R"({"window_w":800.0,"window_h":1e3})") << expected([](Config&) {});
        QTest::newRow("integer for float")
            << QByteArray(R"({"background_alpha":1})") << expected([](Config& c) { c.BackgroundAlpha = 1; });
        QTest::newRow("float out of range")
            << QByteArray(R"({"background_alpha":1e39})") << expected([](Config&) {});
        QTest::newRow("integer out of range")
            << QByteArray(R"({"window_x":9223372036854775808})") << expected([](Config&) {});
        QTest::newRow("later duplicate wins")
            << QByteArray(R"({"window_w":1,"Window_W":2})") << expected([](Config& c) { c.WindowW = 2; });
        QTest::newRow("escapes") << QByteArray(R"({"wakeword":"a\u003cb\n\u00e4"})")
                                 << expected([](Config& c) { c.WakeWord = "a<b\nä"; });
        QTest::newRow("invalid utf-8") << QByteArray("{\"mic_name\":\"M\xff\"}")
                                       << expected([](Config& c) { c.MicName = "M\xEF\xBF\xBD"; });
        QTest::newRow("syntax error") << QByteArray(R"({"window_w": 800,)") << expected([](Config&) {});
        QTest::newRow("trailing garbage") << QByteArray(R"({"window_w": 800} x)") << expected([](Config&) {});
        QTest::newRow("array") << QByteArray(R"([{"window_w": 800}])") << expected([](Config&) {});
        QTest::newRow("string") << QByteArray(R"("window_w")") << expected([](Config&) {});
        QTest::newRow("null document") << QByteArray("null") << expected([](Config&) {});
        QTest::newRow("empty file") << QByteArray() << expected([](Config&) {});
        QTest::newRow("binary") << QByteArray("\x00\x01\xfe\xff{\x89PNG", 9) << expected([](Config&) {});
        QTest::newRow("truncated") << goldenDefault().left(200) << expected([](Config&) {});
        QTest::newRow("deep nesting") << QByteArray(200000, '[') << expected([](Config&) {});
        // The desktop rules: kinds left out keep "allow"; what is not a known value asks.
        QTest::newRow("rules")
            << QByteArray(R"({"desktop_rules":{"shell":"deny","clipboard_read":"ask","open":"allow"}})")
            << expected([](Config& c) {
                   c.Rules[RuleKind::Shell] = DesktopRule::Deny;
                   c.Rules[RuleKind::ClipboardRead] = DesktopRule::Ask;
               });
        QTest::newRow("rules: unknown values ask")
            << QByteArray(R"({"desktop_rules":{"shell":"never","input":"ALLOW","windows":1,"screen":null}})")
            << expected([](Config& c) {
                   for (RuleKind k : {RuleKind::Shell, RuleKind::Input, RuleKind::Windows, RuleKind::Screen})
                       c.Rules[k] = DesktopRule::Ask;
               });
        QTest::newRow("rules: not an object asks for every kind")
            << QByteArray(R"({"desktop_rules":"deny"})")
            << expected([](Config& c) { c.Rules.rules.fill(DesktopRule::Ask); });
        QTest::newRow("rules: unknown kinds ignored")
            << QByteArray(R"({"desktop_rules":{"camera":"deny","Shell":"deny"}})")
            << expected([](Config&) {});
    }
    void lenientDecoding()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, expected);
        writeAll(this->file(), file.toStdString());
        const Config cfg = loadConfigFrom(this->file());
        QCOMPARE(QByteArray::fromStdString(*encodeConfig(cfg)), expected);
    }

    void thresholdCorrection_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<qint64>("threshold");
        QTest::newRow("0") << QByteArray(R"({"vad_threshold":0})") << qint64(50);
        QTest::newRow("399") << QByteArray(R"({"vad_threshold":399})") << qint64(399);
        QTest::newRow("400") << QByteArray(R"({"vad_threshold":400})") << qint64(50);
        QTest::newRow("-5") << QByteArray(R"({"vad_threshold":-5})") << qint64(-5);
        QTest::newRow("1") << QByteArray(R"({"vad_threshold":1})") << qint64(1);
        QTest::newRow("absent") << QByteArray(R"({})") << qint64(150);
        QTest::newRow("wrong type") << QByteArray(R"({"vad_threshold":"0"})") << qint64(150);
    }
    void thresholdCorrection()
    {
        QFETCH(QByteArray, file);
        QFETCH(qint64, threshold);
        writeAll(this->file(), file.toStdString());
        QCOMPARE(loadConfigFrom(this->file()).VADThreshold, threshold);
    }

    void firstStartRule()
    {
        Config cfg;
        cfg.APIKey = "key";
        QVERIFY(cfg.isFirstStartAt(file())); // no file yet
        PrivateUserConfig user;
        QVERIFY(!cfg.saveTo(file()));
        QVERIFY(!cfg.isFirstStartAt(file()));
        cfg.APIKey.clear();
        QVERIFY(cfg.isFirstStartAt(file()));
        // Only "does not exist" counts: a path that cannot be looked into is not a missing file.
        Config keyed;
        keyed.APIKey = "key";
        QVERIFY(keyed.isFirstStartAt(test::toPath(m_dir) / "nothing" / "config.json"));
    }

    void htmlCharactersAndEscapesInFile()
    {
        Config cfg;
        cfg.WakeWord = "<hallo> & \"quorax\"";
        cfg.BackgroundImagePath = "C:\\Bilder\\bg.jpg";
        cfg.BackgroundAlpha = 0.3f;
        QVERIFY(!cfg.saveTo(file()));
        const std::string text = readAll(file());
        QVERIFY(text.find("\"wakeword\": \"\\u003challo\\u003e \\u0026 \\\"quorax\\\"\",") !=
                std::string::npos);
        QVERIFY(text.find(R"("background_image": "C:\\Bilder\\bg.jpg",)") != std::string::npos);
        QVERIFY(text.find(R"("background_alpha": 0.3,)") != std::string::npos);
        QVERIFY(loadConfigFrom(file()) == cfg);
    }

    void apiKeyIsNeverStoredInTheClear()
    {
        PrivateUserConfig user;
        Config cfg;
        cfg.APIKey = "sk-Geheim<&>-1234567890";
        QVERIFY(!cfg.saveTo(file()));
        const std::string first = readAll(file());
        QVERIFY(first.find("sk-Geheim") == std::string::npos);
        QVERIFY(first.find("1234567890") == std::string::npos);
        QVERIFY(first.find("\"api_key\": \"enc:v1:") != std::string::npos);
        QCOMPARE(modeOf(user.keyFile()), 0600u);
        QCOMPARE(modeOf(user.keyFile().parent_path()), 0700u);

        QCOMPARE(loadConfigFrom(file()).APIKey, cfg.APIKey);

        // Every save protects anew; both forms read back to the same key.
        QVERIFY(!cfg.saveTo(file()));
        QVERIFY(readAll(file()) != first);
        QCOMPARE(loadConfigFrom(file()).APIKey, cfg.APIKey);
    }

    void plainKeyFromOlderFileIsProtectedOnSave()
    {
        PrivateUserConfig user;
        writeAll(file(), R"({"api_key":"plain-key-42"})");
        Config cfg = loadConfigFrom(file());
        QCOMPARE(cfg.APIKey, std::string("plain-key-42"));
        QVERIFY(!cfg.isFirstStartAt(file()));
        QVERIFY(!cfg.saveTo(file()));
        const std::string text = readAll(file());
        QVERIFY(text.find("plain-key-42") == std::string::npos);
        const Json doc = parseJson(text);
        QCOMPARE(doc.size(), std::size_t(30)); // every field and "desktop_rules"
        QCOMPARE(loadConfigFrom(file()).APIKey, std::string("plain-key-42"));
    }

    void undecryptableKeyBecomesEmpty_data()
    {
        QTest::addColumn<int>("damage");
        QTest::newRow("key file lost") << 0;
        QTest::newRow("key file replaced") << 1;
        QTest::newRow("ciphertext altered") << 2;
        QTest::newRow("not base64") << 3;
        QTest::newRow("too short") << 4;
    }
    void undecryptableKeyBecomesEmpty()
    {
        QFETCH(int, damage);
        PrivateUserConfig user;
        Config cfg;
        cfg.APIKey = "secret-token-XYZ";
        cfg.WindowW = 777;
        QVERIFY(!cfg.saveTo(file()));
        std::string text = readAll(file());
        const std::size_t at = text.find("enc:v1:") + 7;
        switch (damage) {
        case 0:
            std::filesystem::remove(user.keyFile());
            break;
        case 1:
            std::filesystem::remove(user.keyFile());
            QVERIFY(!Config{.APIKey = "other"}.saveTo(test::toPath(m_dir) / "other.json"));
            break;
        case 2:
            text[at + 40] = text[at + 40] == 'A' ? 'B' : 'A';
            break;
        case 3:
            text.replace(at, 4, "!!!!");
            break;
        case 4:
            text.replace(at, text.find('"', at) - at, "AAAA");
            break;
        }
        writeAll(file(), text);

        LogCapture log;
        const Config loaded = loadConfigFrom(file());
        QCOMPARE(loaded.APIKey, std::string());
        QCOMPARE(loaded.WindowW, 777);
        QVERIFY(loaded.isFirstStartAt(file()));
        QCOMPARE(log.lines().size(), std::size_t(1));
        QVERIFY(log.joined().starts_with("[config] "));
        QVERIFY(log.joined().find("secret-token") == std::string::npos);
        QVERIFY(log.joined().find(text.substr(at, 20)) == std::string::npos);
    }

    void saveFailuresAreReturned_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("missing folder") << 0;
        QTest::newRow("target is a folder") << 1;
        QTest::newRow("parent is a file") << 2;
    }
    void saveFailuresAreReturned()
    {
        QFETCH(int, kind);
        std::filesystem::path target;
        const std::filesystem::path dir = test::toPath(m_dir);
        switch (kind) {
        case 0:
            target = dir / "missing" / "config.json";
            break;
        case 1:
            target = dir / "config.json";
            std::filesystem::create_directory(target);
            break;
        case 2:
            writeAll(dir / "plain", "x");
            target = dir / "plain" / "config.json";
            break;
        }
        const Error err = Config().saveTo(target);
        QVERIFY(err.failed());
        QVERIFY(!err.text().empty());
        // Nothing is left behind.
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            QVERIFY2(entry.path().filename().string().rfind(".config.json", 0) != 0, entry.path().c_str());
    }

    void readOnlyFolderFailsSave()
    {
        if (::geteuid() == 0)
            QSKIP("file permissions do not bind the superuser");
        const std::filesystem::path dir = test::toPath(m_dir) / "ro";
        std::filesystem::create_directory(dir);
        QVERIFY(!Config().saveTo(dir / "config.json"));
        ::chmod(dir.c_str(), 0555);
        QVERIFY(Config().saveTo(dir / "config.json").failed());
        QCOMPARE(QByteArray::fromStdString(readAll(dir / "config.json")), goldenDefault());
        ::chmod(dir.c_str(), 0755);
    }

    void hugeFileGivesDefaults()
    {
        std::string huge = "{\"window_w\":5,\"mic_name\":\"";
        huge.append(6 * 1024 * 1024, 'x');
        huge.append("\"}");
        writeAll(file(), huge);
        QVERIFY(loadConfigFrom(file()) == Config());
        QVERIFY(!Config().saveTo(file()));
        QCOMPARE(QByteArray::fromStdString(readAll(file())), goldenDefault());
    }

    // commit writes the changed copy and only then changes the shared configuration; a change another
    // thread makes while the copy is written stays. When the file cannot be written, neither the file
    // nor the shared configuration changes.
    void commitTakesEffectOnlyWhenWritten_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("written") << 0;
        QTest::newRow("target is a folder") << 1;
        QTest::newRow("parent is a file") << 2;
    }
    void commitTakesEffectOnlyWhenWritten()
    {
        QFETCH(int, kind);
        PrivateUserConfig user;
        const std::filesystem::path dir = test::toPath(m_dir);
        std::filesystem::path target = file();
        if (kind == 1) {
            std::filesystem::create_directory(target);
        } else if (kind == 2) {
            writeAll(dir / "plain", "x");
            target = dir / "plain" / "config.json";
        }
        const Config start{.APIKey = "k", .WindowX = 3};
        if (kind == 0)
            QVERIFY(!start.saveTo(target));
        // What is at the target: a file's bytes, or nothing.
        const auto contents = [&target] {
            return std::filesystem::is_regular_file(target) ? readAll(target) : std::string("(keine Datei)");
        };
        const std::string fileBefore = contents();
        SharedConfig shared(start, target);
        int calls = 0;
        const Error err = shared.commit([&](Config& c) {
            // The first call changes the copy; meanwhile another change reaches the shared one.
            if (++calls == 1)
                shared.update([](Config& other) { other.AvatarY = 9; });
            c.WakeWord = "neu";
        });
        QCOMPARE(err.failed(), kind != 0);
        if (kind == 0) {
            QCOMPARE(calls, 2);
            QCOMPARE(loadConfigFrom(target).WakeWord, std::string("neu"));
            QCOMPARE(loadConfigFrom(target).WindowX, std::int64_t(3));
            QCOMPARE(shared.get().WakeWord, std::string("neu"));
            QCOMPARE(shared.get().AvatarY, std::int64_t(9));
        } else {
            QCOMPARE(calls, 1);
            QVERIFY(!err.text().empty());
            QCOMPARE(contents(), fileBefore);
            Config unchanged = start;
            unchanged.AvatarY = 9;
            QVERIFY(shared.get() == unchanged);
        }
    }

    void latestChangeWinsAcrossThreads()
    {
        PrivateUserConfig user;
        SharedConfig shared(Config{.APIKey = "k"}, file());
        constexpr int kRounds = 60;
        std::atomic<int> failures{0};
        std::thread a([&] {
            for (int i = 1; i <= kRounds; ++i)
                failures += shared.change([i](Config& c) { c.WindowX = i; }).failed();
        });
        std::thread b([&] {
            for (int i = 1; i <= kRounds; ++i)
                failures += shared.change([i](Config& c) { c.AvatarY = -i; }).failed();
        });
        a.join();
        b.join();
        QCOMPARE(failures.load(), 0);
        const Config loaded = loadConfigFrom(file());
        QCOMPARE(loaded.WindowX, kRounds);
        QCOMPARE(loaded.AvatarY, -kRounds);
        QCOMPARE(loaded.APIKey, std::string("k"));
        QVERIFY(!shared.IsFirstStart());
    }
};

QTEST_GUILESS_MAIN(TstConfig)
#include "tst_config.moc"
