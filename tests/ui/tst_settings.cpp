// The settings window against real parts: a configuration file in a temporary folder, a WebSocket
// server on 127.0.0.1 for the connection test, a TCP port that never answers, the task runner.

#include "audio/audio.h"
#include "config/config.h"
#include "core/task_runner.h"
#include "core/timing.h"
#include "net/tls.h"
#include "net/ws_test_support.h"
#include "platform/programs.h"
#include "stt/download_server.h"
#include "stt/download_sources.h"
#include "stt/stt_test_support.h"
#include "stt/whisper_files.h"
#include "support/files.h"
#include "support/http_test_server.h"
#include "support/pulse_server.h"
#include "support/test_env.h"
#include "support/tls_fixture.h"
#include "ui/settings_window.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTcpServer>
#include <QWheelEvent>
#include <QtTest>

#include <optional>

using namespace quorax;
using namespace quorax::test;

Q_DECLARE_METATYPE(quorax::Config)

class TstSettings : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<SharedConfig> m_cfg;
    std::shared_ptr<TaskRunner> m_tasks;
    int m_toggles = 0;
    std::vector<bool> m_switches;
    int m_saved = 0;

    std::filesystem::path file() const
    {
        return std::filesystem::path(m_dir->path().toStdString()) / "config.json";
    }

    QPointer<SettingsWindow> open(const Config& c, bool debug = false, std::filesystem::path path = {})
    {
        m_cfg = std::make_shared<SharedConfig>(c, path.empty() ? file() : path);
        SettingsContext ctx;
        ctx.cfg = m_cfg;
        ctx.tasks = m_tasks.get();
        ctx.debugMode = [debug] { return debug; };
        ctx.toggleDebug = [this] { ++m_toggles; };
        ctx.switchMode = [this](bool dialog) { m_switches.push_back(dialog); };
        auto* w = new SettingsWindow(ctx, [this] { ++m_saved; });
        w->show();
        return w;
    }

    template <typename T>
    static T* child(QWidget* w, const char* name)
    {
        T* c = w->findChild<T*>(QString::fromLatin1(name));
        if (!c)
            qWarning("no child %s", name);
        return c;
    }

    // A window over the base configuration that counts the recogniser's restarts.
    QPointer<SettingsWindow> openCounting(int& restarts, LocalRecogniser& recogniser)
    {
        m_cfg = std::make_shared<SharedConfig>(base(), file());
        SettingsContext ctx;
        ctx.cfg = m_cfg;
        ctx.tasks = m_tasks.get();
        ctx.recogniser = &recogniser;
        ctx.restartRecogniser = [&restarts] { ++restarts; };
        QPointer<SettingsWindow> w = new SettingsWindow(ctx, {});
        w->show();
        return w;
    }

    // The button of a model's row in the recogniser section.
    static QPushButton* modelAction(QWidget* w, const char* model)
    {
        QWidget* row = w->findChild<QWidget*>(QStringLiteral("model:") + QString::fromLatin1(model));
        return row ? row->findChild<QPushButton*>(QStringLiteral("modelAction")) : nullptr;
    }

    static Config base()
    {
        Config c;
        c.ServerURL = "wss://agent.example:8443/ws";
        c.APIKey = "k-123";
        return c;
    }

private slots:
    void initTestCase() { QuoraxTheme::install(*qApp); }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_tasks = std::make_shared<TaskRunner>();
        m_toggles = 0;
        m_switches.clear();
        m_saved = 0;
    }

    void cleanup()
    {
        m_tasks->shutdown();
        setTimeScaleForTesting(1.0);
    }

    void windowFrameAndStartValues()
    {
        Config c = base();
        c.WakeWordEnabled = false;
        QPointer<SettingsWindow> w = open(c);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QCOMPARE(w->windowTitle(), QStringLiteral("Quorax – Einstellungen"));
        QCOMPARE(w->size(), QSize(440, 620));
        QCOMPARE(child<QLineEdit>(w, "server")->text(), QStringLiteral("agent.example:8443"));
        QCOMPARE(child<QLineEdit>(w, "key")->echoMode(), QLineEdit::Password);
        QCOMPARE(child<QLabel>(w, "version")->text(), QStringLiteral("v" QUORAX_APP_VERSION));
        // Without an audio manager the device lists offer "Standard", nothing selected.
        for (const char* name : {"speakers", "mics"}) {
            QComboBox* list = child<QComboBox>(w, name);
            QCOMPARE(list->count(), 1);
            QCOMPARE(list->itemText(0), QStringLiteral("Standard"));
            QCOMPARE(list->currentIndex(), -1);
        }
        QCOMPARE(child<QComboBox>(w, "voices")->currentIndex(), 0);
        // Never narrower than its form.
        w->resize(200, 400);
        QTRY_VERIFY(w->width() >= w->minimumWidth());
        QVERIFY(w->minimumWidth() > 300);
        // The wheel over a list without the focus scrolls the form and leaves the choice alone.
        auto* voices = child<QComboBox>(w, "voices");
        auto* bar = w->findChild<QScrollArea*>()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        const int before = bar->value();
        const QPointF at(voices->width() / 2, voices->height() / 2);
        QWheelEvent wheel(at, voices->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(voices, &wheel);
        QCOMPARE(voices->currentIndex(), 0);
        QVERIFY(bar->value() > before);
        // The wake word's entry and sliders follow their check box.
        for (const char* name : {"wakeWord", "silence", "minSpeech", "vad"})
            QVERIFY(!child<QWidget>(w, name)->isEnabled());
        child<QCheckBox>(w, "wakeWordOn")->setChecked(true);
        for (const char* name : {"wakeWord", "silence", "minSpeech", "vad"})
            QVERIFY(child<QWidget>(w, name)->isEnabled());
        w->close();
        QTRY_VERIFY(!w);
        QVERIFY(!std::filesystem::exists(file())); // closed without saving: nothing written
    }

    // What "Speichern" writes, for start values the form must carry through unchanged or normalise.
    void saveWritesTheForm_data()
    {
        QTest::addColumn<Config>("start");
        QTest::addColumn<Config>("want");
        Config start = base(), want = base();
        start.BackgroundAlpha = 0;
        want.BackgroundAlpha = 0.5f;
        QTest::newRow("brightness 0 is 50 %") << start << want;

        start = base(), want = base();
        start.BackgroundType = "", start.BackgroundImagePath = "";
        want.BackgroundType = "gradient", want.BackgroundImagePath = "res://bg_quorax";
        QTest::newRow("gradient stores the built-in photo") << start << want;

        start = base(), want = base();
        start.BackgroundType = want.BackgroundType = "color";
        start.BackgroundColor = want.BackgroundColor = 7;
        QTest::newRow("unknown colour kept") << start << want;

        start = base(), want = base();
        start.SilenceMs = want.SilenceMs = 1250;
        start.MinSpeechMs = want.MinSpeechMs = 333;
        start.VADThreshold = want.VADThreshold = 155;
        QTest::newRow("untouched sliders keep odd values") << start << want;

        start = base(), want = base();
        start.TTSVoice = "sapi:Nicht Installiert";
        want.TTSVoice = "";
        QTest::newRow("a voice no longer there saves the standard") << start << want;

        start = base(), want = base();
        start.SpeakerName = "Alter Lautsprecher", start.SpeakerID = "old-id";
        want.SpeakerName = "", want.SpeakerID = "old-id";
        QTest::newRow("a vanished speaker keeps its identifier") << start << want;

        start = base();
        start.Rules[RuleKind::Shell] = DesktopRule::Deny;
        start.Rules[RuleKind::ClipboardRead] = DesktopRule::Ask;
        want = start;
        QTest::newRow("desktop rules carried through") << start << want;
    }

    void saveWritesTheForm()
    {
        QFETCH(Config, start);
        QFETCH(Config, want);
        QPointer<SettingsWindow> w = open(start);
        QVERIFY(w->save());
        QTRY_VERIFY(!w);
        QCOMPARE(m_saved, 1);
        const Config got = loadConfigFrom(file());
        QCOMPARE(got.ServerURL, want.ServerURL);
        QCOMPARE(got.APIKey, want.APIKey);
        QCOMPARE(got.BackgroundType, want.BackgroundType);
        QCOMPARE(got.BackgroundImagePath, want.BackgroundImagePath);
        QCOMPARE(got.BackgroundColor, want.BackgroundColor);
        QCOMPARE(got.BackgroundAlpha, want.BackgroundAlpha);
        QCOMPARE(got.SilenceMs, want.SilenceMs);
        QCOMPARE(got.MinSpeechMs, want.MinSpeechMs);
        QCOMPARE(got.VADThreshold, want.VADThreshold);
        QCOMPARE(got.TTSVoice, want.TTSVoice);
        QCOMPARE(got.SpeakerName, want.SpeakerName);
        QCOMPARE(got.SpeakerID, want.SpeakerID);
        QVERIFY(got.Rules == want.Rules);
        QCOMPARE(m_toggles, 0);
        QVERIFY(m_switches.empty());
    }

    // "Desktop-Steuerung": one list per kind, named for screen readers, showing the stored rule;
    // a changed list is what "Speichern" writes for its kind.
    void desktopRulesSection()
    {
        Config c = base();
        c.Rules[RuleKind::Windows] = DesktopRule::Ask;
        QPointer<SettingsWindow> w = open(c);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        const QStringList names{QStringLiteral("Bildschirm lesen"),
                                QStringLiteral("Maus und Tastatur"),
                                QStringLiteral("Zwischenablage lesen"),
                                QStringLiteral("Zwischenablage schreiben"),
                                QStringLiteral("Programme und Webseiten öffnen"),
                                QStringLiteral("Shell-Befehle"),
                                QStringLiteral("Fenster steuern")};
        QStringList found;
        for (QComboBox* list : w->findChildren<QComboBox*>())
            if (list->objectName().startsWith(QStringLiteral("rule_")))
                found << list->accessibleName();
        QCOMPARE(found, names);
        auto* windows = child<QComboBox>(w, "rule_windows");
        QCOMPARE(windows->currentText(), QStringLiteral("Nachfragen"));
        auto* shell = child<QComboBox>(w, "rule_shell");
        QCOMPARE(shell->currentText(), QStringLiteral("Erlauben"));
        QCOMPARE(shell->count(), 3);
        // Chosen with the keyboard, as a user without a mouse does.
        shell->setFocus();
        QTest::keyClick(shell, Qt::Key_Down);
        QTest::keyClick(shell, Qt::Key_Down);
        QCOMPARE(shell->currentText(), QStringLiteral("Verbieten"));
        QVERIFY(w->save());
        const std::string text = readAll(file());
        QVERIFY2(text.find(R"("shell": "deny")") != std::string::npos, text.c_str());
        QVERIFY(text.find(R"("windows": "ask")") != std::string::npos);
        QVERIFY(text.find(R"("input": "allow")") != std::string::npos);
    }

    // A file that cannot be written: the error shows above the button, the window stays open, nothing
    // of the form takes effect (neither in the file nor in the program's configuration) and nothing
    // runs as saved; the next "Speichern" that can write does.
    void failedSaveIsShown_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("why"); // in the message
        QTest::newRow("a folder where the file should be") << 0 << QStringLiteral("config.json");
        QTest::newRow("its folder is a file") << 1 << QStringLiteral("config.json");
        QTest::newRow("the key cannot be protected, over a saved file")
            << 2 << QStringLiteral("API-Schlüssel kann nicht geschützt werden: ");
    }
    void failedSaveIsShown()
    {
        QFETCH(int, kind);
        QFETCH(QString, why);
        const std::filesystem::path dir = m_dir->path().toStdString();
        std::filesystem::path target = file(), blocker;
        std::optional<PrivateUserConfig> keys;
        switch (kind) {
        case 0:
            blocker = file();
            std::filesystem::create_directories(file() / "sub");
            break;
        case 1:
            blocker = dir / "plain";
            writeAll(blocker, "x");
            target = blocker / "config.json";
            break;
        case 2:
            keys.emplace();
            QVERIFY(!base().saveTo(file()));
            blocker = dir / "no-folder";
            writeAll(blocker, "x");
            qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(blocker.string()));
            break;
        }
        // What is at the configuration's path: a file's bytes, or nothing.
        const auto contents = [&target] {
            return std::filesystem::is_regular_file(target) ? readAll(target) : std::string("(keine Datei)");
        };
        const std::string fileBefore = contents();
        QPointer<SettingsWindow> w = open(base(), false, target);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        const Config before = m_cfg->get();
        child<QCheckBox>(w, "autoSend")->setChecked(!base().AutoSendVoice);
        child<QCheckBox>(w, "dialogMode")->setChecked(!base().DialogMode);
        child<QComboBox>(w, "rule_shell")->setCurrentIndex(2);
        child<QLineEdit>(w, "server")->setText(QStringLiteral("10.1.2.3:9000"));
        child<QSlider>(w, "silence")->setValue(2000);
        LogCapture log;
        QVERIFY(!w->save());
        QVERIFY(w && w->isVisible());
        auto* result = child<QLabel>(w, "saveResult");
        QVERIFY(result->isVisible());
        QVERIFY2(result->text().startsWith(QStringLiteral("❌ Speichern fehlgeschlagen: ")) &&
                     result->text().size() > 30 && result->text().contains(why),
                 qPrintable(result->text()));
        QVERIFY2(log.joined().find("[settings] Speichern fehlgeschlagen: ") != std::string::npos,
                 log.joined().c_str());
        QCOMPARE(m_saved, 0);
        QVERIFY(m_switches.empty());
        QVERIFY(m_cfg->get() == before);
        QCOMPARE(m_cfg->get().ServerURL, base().ServerURL);
        QCOMPARE(contents(), fileBefore);
        if (kind == 0)
            QVERIFY(std::filesystem::is_directory(blocker / "sub"));
        else
            QCOMPARE(readAll(blocker), std::string("x"));
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            QVERIFY2(entry.path().filename().string().rfind(".config.json", 0) != 0, entry.path().c_str());

        switch (kind) {
        case 0:
            std::filesystem::remove_all(file());
            break;
        case 1:
            std::filesystem::remove(blocker);
            std::filesystem::create_directory(blocker);
            break;
        case 2:
            keys.reset();
            keys.emplace();
            break;
        }
        QVERIFY(w->save());
        QTRY_VERIFY(!w);
        QCOMPARE(m_saved, 1);
        const Config got = loadConfigFrom(target);
        QCOMPARE(got.AutoSendVoice, !base().AutoSendVoice);
        QCOMPARE(got.Rules[RuleKind::Shell], DesktopRule::Deny);
        QCOMPARE(got.ServerURL, std::string("wss://10.1.2.3:9000/ws"));
        QCOMPARE(got.SilenceMs, 2000);
        QCOMPARE(m_cfg->get().ServerURL, got.ServerURL);
        QTRY_COMPARE(m_switches.size(), std::size_t(1));
    }

    // Every section's values, changed in the form, are what "Speichern" writes and what the program's
    // configuration holds afterwards; fields the form does not show stay as they were.
    void saveStoresEverySection()
    {
        Config start = base();
        start.WindowX = 77; // not in the form
        start.STTModel = "ggml-tiny.bin";
        start.DialogMode = false;
        start.WakeWordEnabled = false;
        QPointer<SettingsWindow> w = open(start);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        Config want = start;

        child<QLineEdit>(w, "server")->setText(QStringLiteral("10.9.8.7:8443"));
        want.ServerURL = "wss://10.9.8.7:8443/ws";
        child<QLineEdit>(w, "key")->setText(QStringLiteral("neuer-schluessel"));
        want.APIKey = "neuer-schluessel";
        want.TTSVoice = "";                   // the standard voice
        want.SpeakerName = want.MicName = ""; // "Standard" without a sound server: none chosen

        child<QRadioButton>(w, "backgroundFoto")->click();
        QSlider* brightness = nullptr;
        QTRY_VERIFY((brightness = w->findChild<QSlider*>(QStringLiteral("brightness"))) != nullptr);
        brightness->setValue(80);
        want.BackgroundType = "photo";
        want.BackgroundImagePath = "res://bg_quorax";
        want.BackgroundAlpha = 0.8f;
        want.BackgroundColor = start.BackgroundColor;

        child<QCheckBox>(w, "autoSend")->setChecked(!start.AutoSendVoice);
        want.AutoSendVoice = !start.AutoSendVoice;
        child<QCheckBox>(w, "wakeWordOn")->setChecked(true);
        want.WakeWordEnabled = true;
        child<QLineEdit>(w, "wakeWord")->setText(QStringLiteral("hallo rechner"));
        want.WakeWord = "hallo rechner";
        child<QSlider>(w, "silence")->setValue(1500);
        want.SilenceMs = 1500;
        child<QSlider>(w, "minSpeech")->setValue(400);
        want.MinSpeechMs = 400;
        child<QSlider>(w, "vad")->setValue(240);
        want.VADThreshold = 240;
        child<QCheckBox>(w, "ttsInText")->setChecked(!start.TTSInTextMode);
        want.TTSInTextMode = !start.TTSInTextMode;
        child<QCheckBox>(w, "avatarVisible")->setChecked(!start.AvatarVisible);
        want.AvatarVisible = !start.AvatarVisible;
        child<QComboBox>(w, "rule_input")->setCurrentIndex(1);
        want.Rules[RuleKind::Input] = DesktopRule::Ask;
        child<QComboBox>(w, "rule_open")->setCurrentIndex(2);
        want.Rules[RuleKind::Open] = DesktopRule::Deny;

        QVERIFY(w->save());
        QTRY_VERIFY(!w);
        QCOMPARE(m_saved, 1);
        const auto encoded = [](const Config& c) { return QString::fromStdString(*encodeConfig(c)); };
        QCOMPARE(encoded(loadConfigFrom(file())), encoded(want));
        QVERIFY(loadConfigFrom(file()) == want);
        QVERIFY(m_cfg->get() == want);
    }

    // A server that cannot deliver its voices leaves the local voices and the selection, says why
    // below the list and in the log.
    void voiceListFailureIsShown_data()
    {
        QTest::addColumn<bool>("answers"); // false: nothing listens on the port
        QTest::addColumn<QString>("why");
        QTest::newRow("HTTP 500") << true << QStringLiteral("HTTP 500");
        QTest::newRow("server not reachable") << false << QString();
    }
    void voiceListFailureIsShown()
    {
        QFETCH(bool, answers);
        QFETCH(QString, why);
        HttpTestServer http([](const HttpRequest&) -> std::optional<HttpResponse> {
            return HttpResponse{500, "kaputt", "text/plain"};
        });
        quint16 port = http.port();
        if (!answers) {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            port = closed.serverPort();
        }
        Config c = base();
        c.ServerURL = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
        LogCapture log;
        QPointer<SettingsWindow> w = open(c);
        QSignalSpy loaded(w.data(), &SettingsWindow::serverVoicesLoaded);
        auto* voices = child<QComboBox>(w, "voices");
        const int entries = voices->count();
        auto* reason = child<QLabel>(w, "voiceListResult");
        QTRY_VERIFY_WITH_TIMEOUT(reason->isVisible(), 10000);
        const QString prefix = QStringLiteral("✗ Stimmenliste des Servers nicht geladen: ");
        QVERIFY2(reason->text().startsWith(prefix) && reason->text().size() > prefix.size() &&
                     reason->text().contains(why),
                 qPrintable(reason->text()));
        const std::string logged = log.joined();
        QVERIFY2(logged.find("[tts] Stimmenliste des Servers nicht geladen: " +
                             reason->text().mid(prefix.size()).toStdString()) != std::string::npos,
                 logged.c_str());
        QCOMPARE(voices->count(), entries);
        QCOMPARE(voices->currentIndex(), 0);
        QCOMPARE(loaded.count(), 0);
        w->close();
    }

    // Before server and key are set (a first start) nobody is asked for voices, and no failure is shown.
    void noServerNoVoiceListFailure_data()
    {
        QTest::addColumn<bool>("server");
        QTest::newRow("no server") << false;
        QTest::newRow("no key") << true;
    }
    void noServerNoVoiceListFailure()
    {
        QFETCH(bool, server);
        // A server that would answer at once with a failure.
        HttpTestServer http([](const HttpRequest&) -> std::optional<HttpResponse> {
            return HttpResponse{401, "kein Schlüssel", "text/plain"};
        });
        Config c = base();
        if (server) {
            c.ServerURL = "ws://127.0.0.1:" + std::to_string(http.port()) + "/ws";
            c.APIKey.clear();
        } else {
            c.ServerURL.clear();
        }
        LogCapture log;
        QPointer<SettingsWindow> w = open(c);
        QTest::qWait(300);
        QVERIFY(!child<QLabel>(w, "voiceListResult")->isVisible());
        QVERIFY2(log.joined().find("Stimmenliste") == std::string::npos, log.joined().c_str());
        w->close();
    }

    // An empty key is refused with the error dialog; nothing is written and the window stays.
    void emptyKeyIsRefused()
    {
        QPointer<SettingsWindow> w = open(base());
        child<QLineEdit>(w, "key")->clear();
        QString shown;
        QTimer::singleShot(200, this, [&shown] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = box->text();
                box->accept();
            }
        });
        QVERIFY(!w->save());
        QCOMPARE(shown, QStringLiteral("Bitte Server-URL und Agent API-Key eingeben"));
        QVERIFY(w && w->isVisible());
        QVERIFY(!std::filesystem::exists(file()));
        QCOMPARE(m_saved, 0);
        w->close();
    }

    // Debug and mode checks: a change toggles once and switches the mode on a task; the mode is
    // not written by the save itself. The other values go in as set.
    void changedChecksActOnce()
    {
        QPointer<SettingsWindow> w = open(base(), true);
        QVERIFY(child<QCheckBox>(w, "debugMode")->isChecked());
        child<QCheckBox>(w, "debugMode")->setChecked(false);
        child<QCheckBox>(w, "dialogMode")->setChecked(!base().DialogMode);
        child<QCheckBox>(w, "autoSend")->setChecked(false);
        child<QLineEdit>(w, "server")->setText(QStringLiteral("  10.0.0.5:9000  "));
        child<QRadioButton>(w, "backgroundFarbe")->click();
        QComboBox* colours = nullptr;
        QTRY_VERIFY((colours = w->findChild<QComboBox*>(QStringLiteral("colours"))) != nullptr);
        colours->setCurrentIndex(3);
        QVERIFY(w->save());
        QTRY_COMPARE(m_switches, std::vector<bool>{!base().DialogMode});
        QCOMPARE(m_toggles, 1);
        const Config got = loadConfigFrom(file());
        QCOMPARE(got.DialogMode, base().DialogMode);
        QCOMPARE(got.AutoSendVoice, false);
        QCOMPARE(got.ServerURL, std::string("wss://10.0.0.5:9000/ws"));
        QCOMPARE(got.BackgroundType, std::string("color"));
        QCOMPARE(got.BackgroundColor, 3);
    }

    // The server's voices arrive after the window is shown and replace the list: the standard entry,
    // the server's voices, then the local ones; a stored server voice is selected once it is there and
    // saved again as it was.
    void serverVoicesJoinTheList()
    {
        HttpTestServer http([](const HttpRequest& req) -> std::optional<HttpResponse> {
            if (req.path != "/api/tts/voices" || req.headers.value("x-api-key") != "k-123")
                return HttpResponse{401, {}, "text/plain"};
            return HttpResponse{
                200, R"j([{"name":"de-DE-KatjaNeural","display":"Katja"},{"name":"de-DE-ConradNeural"}])j",
                "application/json"};
        });
        Config c = base();
        c.ServerURL = "ws://127.0.0.1:" + std::to_string(http.port()) + "/ws";
        c.TTSVoice = "de-DE-ConradNeural";
        QPointer<SettingsWindow> w = open(c);
        auto* voices = child<QComboBox>(w, "voices");
        const int localVoices = voices->count() - 1;
        QCOMPARE(voices->currentIndex(), -1); // not a local voice
        QSignalSpy loaded(w.data(), &SettingsWindow::serverVoicesLoaded);
        QVERIFY(loaded.count() == 1 || loaded.wait(10000));
        QCOMPARE(voices->count(), 3 + localVoices);
        QCOMPARE(voices->itemText(1), QStringLiteral("☁ Katja"));
        QCOMPARE(voices->itemText(2), QStringLiteral("☁ de-DE-ConradNeural"));
        if (localVoices > 0)
            QVERIFY(voices->itemText(3).startsWith(QStringLiteral("💻 ")));
        QCOMPARE(voices->currentIndex(), 2);
        QVERIFY(child<QLabel>(w, "voiceListResult")->isHidden());
        QVERIFY(w->save());
        QCOMPARE(loadConfigFrom(file()).TTSVoice, std::string("de-DE-ConradNeural"));
    }

    // With a sound server: the lists hold its devices with the stored ones selected, the microphone
    // test measures the configured microphone for 3 s and shows its level, and the save stores the
    // chosen devices' names and identifiers.
    void devicesAndMicrophoneTest()
    {
        if (!PulseServer::available())
            QSKIP("the pulseaudio program is not installed");
        PulseServer pulse(2);
        QVERIFY2(pulse.ok(), pulse.error().c_str());
        pulse.setBackground(1, 700);
        auto made = NewAudioManager();
        QVERIFY(made.ok());
        std::shared_ptr<AudioManager> audio = *made;
        Config c = base();
        c.MicName = "QuoraxMic1";
        m_cfg = std::make_shared<SharedConfig>(c, file());
        std::string mic1;
        for (const AudioDevice& d : audio->listDevices(DeviceKind::Capture))
            if (d.Name == "QuoraxMic1")
                mic1 = d.ID;
        audio->SetMicID(mic1);
        SettingsContext ctx;
        ctx.cfg = m_cfg;
        ctx.tasks = m_tasks.get();
        ctx.audio = audio;
        QPointer<SettingsWindow> w = new SettingsWindow(ctx, {});
        w->show();
        auto* mics = child<QComboBox>(w, "mics");
        QCOMPARE(mics->currentText(), QStringLiteral("QuoraxMic1"));
        auto* speakers = child<QComboBox>(w, "speakers");
        QVERIFY(speakers->findText(QStringLiteral("QuoraxSpeaker")) >= 0);
        QCOMPARE(speakers->currentIndex(), -1);

        child<QPushButton>(w, "micTest")->click();
        auto* result = child<QLabel>(w, "micResult");
        QCOMPARE(result->text(), QStringLiteral("3s…"));
        QTRY_COMPARE_WITH_TIMEOUT(result->text(), QStringLiteral("✓ 700"), 10000);

        speakers->setCurrentIndex(speakers->findText(QStringLiteral("QuoraxSpeaker")));
        QVERIFY(w->save());
        const Config got = loadConfigFrom(file());
        QCOMPARE(got.SpeakerName, std::string("QuoraxSpeaker"));
        QVERIFY(!got.SpeakerID.empty());
        QCOMPARE(got.MicName, std::string("QuoraxMic1"));
        QCOMPARE(got.MicID, mic1);
        m_tasks->shutdown();
        audio->Close();
    }

    // The recogniser section: the program's status, and a row per model of the table with what can be
    // done with it; activating a model writes it at once, restarts the recogniser server and moves
    // the "✓ Aktiv" mark. A model file that is not in the table is not shown.
    void recogniserSection()
    {
        SttInstall stt;
        int restarts = 0;
        const auto openWith = [&] { return openCounting(restarts, stt.rec()); };
        const auto action = [](QWidget* w, const char* model) { return modelAction(w, model); };
        QPointer<SettingsWindow> w = openWith();
        QCOMPARE(child<QLabel>(w, "programStatus")->text(), QStringLiteral("✗  whisper-cli  (fehlt)"));
        QVERIFY(!child<QPushButton>(w, "programDownload")->isHidden());
        QCOMPARE(action(w, "ggml-small.bin")->text(), QStringLiteral("Laden (466 MB)"));
        w->close();

        stt.link(FAKE_WHISPER_CLI, platform::programFileName("whisper-cli"));
        stt.put("ggml-small.bin");
        stt.put("ggml-tiny.bin");
        stt.put("ggml-custom.bin");
        stt.rec().SetActiveSTTModel("ggml-small.bin");
        w = openWith();
        QCOMPARE(child<QLabel>(w, "programStatus")->text(), QStringLiteral("✓  whisper-cli"));
        QVERIFY(child<QPushButton>(w, "programDownload")->isHidden());
        QVERIFY(!w->findChild<QWidget*>(QStringLiteral("model:ggml-custom.bin")));
        QCOMPARE(action(w, "ggml-small.bin")->text(), QStringLiteral("✓ Aktiv"));
        QVERIFY(!action(w, "ggml-small.bin")->isEnabled());
        QCOMPARE(action(w, "ggml-base.bin")->text(), QStringLiteral("Laden (142 MB)"));
        QCOMPARE(action(w, "ggml-tiny.bin")->text(), QStringLiteral("Aktivieren"));

        action(w, "ggml-tiny.bin")->click();
        QCOMPARE(stt.rec().getActiveSTTModel(), std::string("ggml-tiny.bin"));
        QCOMPARE(loadConfigFrom(file()).STTModel, std::string("ggml-tiny.bin")); // written at once
        QCOMPARE(restarts, 1);
        QCOMPARE(child<QLabel>(w, "modelResult")->text(),
                 QStringLiteral("✓ ggml-tiny.bin aktiviert – Server neu gestartet"));
        QTRY_COMPARE(action(w, "ggml-tiny.bin")->text(), QStringLiteral("✓ Aktiv"));
        QCOMPARE(action(w, "ggml-small.bin")->text(), QStringLiteral("Aktivieren"));
        w->close();
    }

    // A model downloaded from the section: with none active it becomes the active one (written at
    // once, recogniser restarted) and its row shows "✓ Aktiv"; a failed download shows the error and
    // offers the download again, leaving no file.
    void modelDownloadFromTheSection()
    {
        QTemporaryDir pkiDir;
        const TestPki pki = makeTestPki(pkiDir.path(), "settings", "IP:127.0.0.1");
        QVERIFY(pki.ok);
        addTrustedCertificatesForTesting({pki.ca});
        DownloadServer server(pki.serverConfiguration());
        setDownloadSourcesForTesting(server.baseUrl().toStdString(),
                                     (server.baseUrl() + "/repo").toStdString());
        const QByteArray model(256 * 1024, 't');
        setModelSha1ForTesting(
            "ggml-tiny.bin", QCryptographicHash::hash(model, QCryptographicHash::Sha1).toHex().toStdString());
        server.setRoute("/repo/ggml-tiny.bin", {200, model});
        server.setRoute("/repo/ggml-base.bin", {404, "fehlt"});

        SttInstall stt;
        int restarts = 0;
        QPointer<SettingsWindow> w = openCounting(restarts, stt.rec());
        const auto action = [&](const char* name) { return modelAction(w, name); };
        auto* result = child<QLabel>(w, "modelResult");

        action("ggml-base.bin")->click();
        QCOMPARE(result->text(), QStringLiteral("Lade ggml-base.bin …"));
        QTRY_VERIFY_WITH_TIMEOUT(result->text().startsWith(QStringLiteral("✗ ")), 15000);
        QTRY_COMPARE(action("ggml-base.bin")->text(), QStringLiteral("Laden (142 MB)"));
        QVERIFY(!std::filesystem::exists(stt.stt() / "ggml-base.bin"));

        action("ggml-tiny.bin")->click();
        QTRY_COMPARE_WITH_TIMEOUT(result->text(), QStringLiteral("✓ ggml-tiny.bin heruntergeladen"), 15000);
        QVERIFY(std::filesystem::exists(stt.stt() / "ggml-tiny.bin"));
        QCOMPARE(stt.rec().getActiveSTTModel(), std::string("ggml-tiny.bin"));
        QCOMPARE(loadConfigFrom(file()).STTModel, std::string("ggml-tiny.bin"));
        QCOMPARE(restarts, 1);
        QTRY_COMPARE(action("ggml-tiny.bin")->text(), QStringLiteral("✓ Aktiv"));
        w->close();
        m_tasks->shutdown();
        setModelSha1ForTesting("ggml-tiny.bin", {});
        setDownloadSourcesForTesting({}, {});
    }

    // The connection test uses the entry as typed, off the GUI thread: a real server answers with
    // "✓ Verbunden!"; a port that accepts but never answers leaves the window responsive until the
    // test gives up.
    void connectionTest()
    {
        WsTestServer server;
        QVERIFY(server.listen());
        QPointer<SettingsWindow> w = open(base());
        auto* result = child<QLabel>(w, "connectionResult");
        child<QLineEdit>(w, "server")->setText(server.url());
        child<QPushButton>(w, "testConnection")->click();
        QCOMPARE(result->text(), QStringLiteral("Verbinde…"));
        QTRY_COMPARE_WITH_TIMEOUT(result->text(), QStringLiteral("✓ Verbunden!"), 10000);

        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        setTimeScaleForTesting(0.2);
        child<QLineEdit>(w, "server")
            ->setText(QStringLiteral("ws://127.0.0.1:%1/ws").arg(silent.serverPort()));
        child<QPushButton>(w, "testConnection")->click();
        QElapsedTimer gui;
        gui.start();
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&ticks] { ++ticks; });
        tick.start(20);
        QTest::qWait(300);
        QCOMPARE(result->text(), QStringLiteral("Verbinde…"));
        QVERIFY2(ticks >= 8, qPrintable(QString::number(ticks))); // the event loop kept running
        QTRY_VERIFY_WITH_TIMEOUT(result->text().startsWith(QStringLiteral("✗ ")), 10000);
        QVERIFY(!std::filesystem::exists(file())); // a test never saves
        w->close();
    }
};

QTEST_MAIN(TstSettings)
#include "tst_settings.moc"
