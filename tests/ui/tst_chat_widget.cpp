#include "ui/chat_widget.h"
#include "ui/controls.h"
#include "ui/theme.h"

#include <QtTest>

#include <thread>

using namespace quorax;
using namespace std::chrono_literals;

namespace {

MessageTime localTime(int y, int mo, int d, int h, int mi, int s, int ms)
{
    const QDateTime t(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
    return MessageTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// A clock that stands still until the test moves it.
struct FakeClock
{
    MessageTime now = localTime(2026, 12, 14, 9, 5, 0, 0);
    std::function<MessageTime()> fn()
    {
        return [this] { return now; };
    }
};

} // namespace

class TstChatWidget : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::filesystem::path history() const
    {
        return std::filesystem::path(m_dir.path().toStdString()) / "messages.json";
    }

    std::unique_ptr<ChatWidget> make(FakeClock& clock)
    {
        auto chat = std::make_unique<ChatWidget>(history());
        chat->setClockForTesting(clock.fn());
        chat->Layout(Config());
        chat->resize(420, 650);
        chat->show();
        return chat;
    }

    static QStringList rows(ChatWidget& chat)
    {
        QCoreApplication::processEvents();
        return chat.viewState().rows;
    }

private slots:
    void initTestCase() { QuoraxTheme::install(*qApp); }
    void init() { std::filesystem::remove(history()); }

    void streamingBuildsOneAnswer()
    {
        FakeClock clock;
        auto chat = make(clock);
        chat->AppendToLast("Hallo");
        chat->AppendToLast(" Welt");
        QTRY_COMPARE(rows(*chat), (QStringList{"date:Montag, 14. Dezember 2026", "quorax:Hallo Welt"}));
        chat->AddMessage("user", "Frage");
        chat->AppendToLast("Antwort");
        chat->AddMessage("status", "⚠ Hinweis");
        chat->AppendToLast("Neu");
        QTRY_COMPARE(rows(*chat),
                     (QStringList{"date:Montag, 14. Dezember 2026", "quorax:Hallo Welt", "user:Frage",
                                  "quorax:Antwort", "status:⚠ Hinweis", "quorax:Neu"}));
        QCOMPARE(chat->messages().size(), std::size_t(5));
    }

    void dateSeparatorsFollowTheCalendarDay()
    {
        FakeClock clock;
        clock.now = localTime(2026, 3, 5, 23, 59, 59, 900);
        auto chat = make(clock);
        chat->AddMessage("user", "spät");
        chat->AddMessage("quorax", "noch heute");
        clock.now = localTime(2026, 3, 6, 0, 0, 0, 100);
        chat->AddMessage("user", "nach Mitternacht");
        QTRY_COMPARE(rows(*chat),
                     (QStringList{"date:Donnerstag, 5. März 2026", "user:spät", "quorax:noch heute",
                                  "date:Freitag, 6. März 2026", "user:nach Mitternacht"}));
        QCOMPARE(clockTime(localTime(2026, 3, 5, 9, 5, 0, 0)), QStringLiteral("09:05"));
    }

    void streamingReplacesTheMessageRowNotTheStatistics()
    {
        FakeClock clock;
        auto chat = make(clock);
        chat->AppendToLast("a");
        chat->AddStatsMessage("⏱ 1.0s");
        chat->AddDebugMessage("intern");
        chat->AppendToLast("b");
        QTRY_COMPARE(rows(*chat), (QStringList{"date:Montag, 14. Dezember 2026", "quorax:ab", "stats:⏱ 1.0s",
                                               "debug:intern"}));
        // Debug and statistics rows vanish at the next full rebuild.
        chat->enterSelectionMode(-1);
        QCOMPARE(rows(*chat), (QStringList{"date:Montag, 14. Dezember 2026", "quorax:ab"}));
    }

    void selection()
    {
        FakeClock clock;
        auto chat = make(clock);
        chat->AddMessage("user", "eins");
        chat->AddMessage("quorax", "zwei");
        clock.now += 24h;
        chat->AddMessage("user", "drei");
        QTRY_COMPARE(rows(*chat).size(), 5);

        chat->enterSelectionMode(-1);
        QVERIFY(chat->viewState().headerSelectionVisible);
        QCOMPARE(chat->viewState().selCount, QStringLiteral("Tippe zum Auswählen"));
        chat->deleteSelected(); // nothing selected: nothing happens
        QVERIFY(chat->viewState().selMode);
        QCOMPARE(chat->messages().size(), std::size_t(3));

        chat->selectAll();
        QCOMPARE(chat->viewState().selCount, QStringLiteral("3 ausgewählt"));
        chat->selectAll();
        QCOMPARE(chat->viewState().selCount, QStringLiteral("Tippe zum Auswählen"));

        chat->toggleSelection(2);
        QCOMPARE(chat->viewState().selected, std::vector<int>{2});
        chat->toggleSelection(2);
        QVERIFY(chat->viewState().selected.empty());
        chat->toggleSelection(2);
        chat->deleteSelected();
        QVERIFY(!chat->viewState().selMode);
        QVERIFY(!chat->viewState().headerSelectionVisible);
        // The only message of that day is gone, and so is its separator.
        QCOMPARE(rows(*chat), (QStringList{"date:Montag, 14. Dezember 2026", "user:eins", "quorax:zwei"}));
        chat->flushHistory();
        QCOMPARE(loadHistoryFrom(history()).size(), std::size_t(2));
    }

    void rightClickSelectsAndNewRowsJoinTheSelection()
    {
        FakeClock clock;
        auto chat = make(clock);
        chat->AddMessage("user", "eins");
        QTRY_COMPARE(rows(*chat).size(), 2);
        QVERIFY(QTest::qWaitForWindowExposed(chat.get()));
        // A secondary click on the bubble starts selection with that message.
        TappableBubble* bubble = chat->rowWidget(1)->findChild<TappableBubble*>();
        QVERIFY(bubble);
        QTRY_VERIFY(bubble->isVisible() && bubble->width() > 0);
        QTest::mouseClick(bubble, Qt::RightButton);
        QCOMPARE(chat->viewState().selected, std::vector<int>{0});

        clock.now += 1s;
        chat->AddMessage("quorax", "neu während der Auswahl");
        QTRY_COMPARE(rows(*chat).size(), 3);
        SelCheckbox* box = chat->rowWidget(2)->findChild<SelCheckbox*>();
        QVERIFY(box);
        QVERIFY(!box->checked());
        QTRY_VERIFY(box->isVisible() && box->width() > 0);
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(chat->viewState().selected, (std::vector<int>{0, 1}));
        QCOMPARE(chat->viewState().selCount, QStringLiteral("2 ausgewählt"));
        // Status rows have no box.
        chat->AddMessage("status", "Status");
        QTRY_COMPARE(rows(*chat).size(), 4);
        QVERIFY(!chat->rowWidget(3)->findChild<SelCheckbox*>());
    }

    void submit()
    {
        FakeClock clock;
        auto chat = make(clock);
        QStringList sent;
        chat->OnSend = [&](const std::string& t) { sent << QString::fromStdString(t); };
        chat->submit();
        QCoreApplication::processEvents();
        QVERIFY(sent.isEmpty());
        chat->SetInput("   ");
        chat->submit();
        chat->SetInput("Hallo\nzweite Zeile");
        chat->submit();
        QTRY_COMPARE(sent, (QStringList{"   ", "Hallo\nzweite Zeile"}));
        QCOMPARE(chat->input()->text(), QString());
    }

    void connectionStates_data()
    {
        QTest::addColumn<ConnectionState>("state");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("connected") << ConnectionState::Connected << "verbunden" << QColor(46, 204, 113);
        QTest::newRow("connecting") << ConnectionState::Connecting << "verbinde…" << QColor(255, 255, 0);
        QTest::newRow("disconnected") << ConnectionState::Disconnected << "getrennt" << QColor(231, 76, 60);
        // A value outside the enumeration, as a damaged caller could pass it, reads as no connection.
        QTest::newRow("unknown") << static_cast<ConnectionState>(7) << "getrennt" << QColor(231, 76, 60);
    }
    void connectionStates()
    {
        QFETCH(ConnectionState, state);
        QFETCH(QString, word);
        QFETCH(QColor, colour);
        FakeClock clock;
        auto chat = make(clock);
        chat->SetConnectionState(ConnectionState::Connected);
        chat->SetConnectionState(state);
        QCoreApplication::processEvents();
        QCOMPARE(chat->viewState().connWord, word);
        QCOMPARE(chat->viewState().connColor, colour);
    }

    void statusAndButtons()
    {
        FakeClock clock;
        auto chat = make(clock);
        QCOMPARE(chat->viewState().connWord, QStringLiteral("getrennt"));
        chat->SetInputEnabled(false);
        chat->SetStatus("⏳ Denke nach…");
        chat->SetAgentRunning(true);
        chat->SetMicActive(true);
        QCoreApplication::processEvents();
        const auto s = chat->viewState();
        QVERIFY(!s.inputEnabled);
        QCOMPARE(s.status, QStringLiteral("⏳ Denke nach…"));
        QVERIFY(s.agentRunning && s.micActive && !s.ttsSpeaking);
    }

    void historySurvivesARestart()
    {
        FakeClock clock;
        {
            auto chat = make(clock);
            chat->AddMessage("user", "Frage");
            chat->AppendToLast("Ant");
            chat->AppendToLast("wort");
            chat->AddMessage("status", "nicht gespeichert");
        }
        FakeClock later;
        auto chat = make(later);
        chat->LoadHistory();
        QTRY_COMPARE(rows(*chat),
                     (QStringList{"date:Montag, 14. Dezember 2026", "user:Frage", "quorax:Antwort"}));

        std::filesystem::remove(history());
        auto empty = make(later);
        empty->LoadHistory();
        QCoreApplication::processEvents();
        QVERIFY(rows(*empty).isEmpty());
    }

    void otherThreadsOnlyPostToTheView()
    {
        FakeClock clock;
        auto chat = make(clock);
        std::thread worker([&] {
            for (int i = 0; i < 50; ++i)
                chat->AppendToLast(std::to_string(i % 10));
            chat->SetConnectionState(ConnectionState::Connected);
            chat->AddStatsMessage("fertig");
        });
        worker.join();
        QTRY_COMPARE(rows(*chat).size(), 3);
        QCOMPARE(rows(*chat)[1].size(), QString("quorax:").size() + 50);
        QCOMPARE(chat->viewState().connWord, QStringLiteral("verbunden"));
        for (QWidget* w : chat->findChildren<QWidget*>())
            QCOMPARE(w->thread(), chat->thread());
    }
};

QTEST_MAIN(TstChatWidget)
#include "tst_chat_widget.moc"
