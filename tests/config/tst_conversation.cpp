#include "config/conversation.h"
#include "support/message_clock.h"
#include "support/test_env.h"

#include <QtTest>

#include <atomic>
#include <fstream>
#include <thread>

using namespace quorax;
using quorax::test::FakeClock;
using quorax::test::localTime;
using namespace std::chrono_literals;

namespace {

QString text(const std::string& s)
{
    return QString::fromStdString(s);
}

// "role:text" for each message.
QStringList lines(const std::vector<ChatMessage>& messages)
{
    QStringList out;
    for (const ChatMessage& m : messages)
        out << text(m.Role) + ":" + text(m.Text);
    return out;
}

QString describe(const ConversationChange& c)
{
    using Kind = ConversationChange::Kind;
    switch (c.kind) {
    case Kind::Added:
        return QStringLiteral("added%1:").arg(c.startsNewDay ? "+day" : "") + text(c.message.Role) + ":" +
               text(c.message.Text);
    case Kind::LastChanged:
        return "last:" + text(c.message.Role) + ":" + text(c.message.Text);
    case Kind::Loaded:
        return "loaded:" + lines(c.messages).join('|');
    case Kind::Deleted:
        return "deleted:" + lines(c.messages).join('|');
    case Kind::Debug:
        return "debug:" + text(c.text);
    case Kind::Stats:
        return "stats:" + text(c.text);
    case Kind::Trimmed:
        return QStringLiteral("trimmed:%1").arg(c.count);
    }
    return QStringLiteral("?");
}

// Records every reported change.
struct Recorder
{
    std::mutex mu;
    std::vector<ConversationChange> changes;

    Conversation::Observer observer()
    {
        return [this](const ConversationChange& c) {
            std::lock_guard lock(mu);
            changes.push_back(c);
        };
    }
    QStringList described()
    {
        std::lock_guard lock(mu);
        QStringList out;
        for (const ConversationChange& c : changes)
            out << describe(c);
        return out;
    }
};

// Applies the reported changes to a list of its own, as a view does.
std::vector<ChatMessage> replay(const std::vector<ConversationChange>& changes)
{
    using Kind = ConversationChange::Kind;
    std::vector<ChatMessage> shown;
    for (const ConversationChange& c : changes) {
        switch (c.kind) {
        case Kind::Added:
            shown.push_back(c.message);
            break;
        case Kind::LastChanged:
            if (shown.empty() || shown.back().Time != c.message.Time || shown.back().Role != c.message.Role)
                return {}; // not the last message: the order was lost
            shown.back() = c.message;
            break;
        case Kind::Loaded:
        case Kind::Deleted:
            shown = c.messages;
            break;
        case Kind::Trimmed:
            shown.erase(shown.begin(),
                        shown.begin() + static_cast<std::ptrdiff_t>(std::min(c.count, shown.size())));
            break;
        case Kind::Debug:
        case Kind::Stats:
            break;
        }
    }
    return shown;
}

// What reading the history file gives back after a save of the conversation: the last
// kMaxHistoryMessages messages other than status messages, of them the user and agent messages.
std::vector<ChatMessage> savedPart(const std::vector<ChatMessage>& messages)
{
    std::vector<ChatMessage> kept;
    for (const ChatMessage& m : messages) {
        if (m.Role != kRoleStatus)
            kept.push_back(m);
    }
    if (kept.size() > kMaxHistoryMessages)
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMaxHistoryMessages));
    std::erase_if(kept, [](const ChatMessage& m) { return m.Role != kRoleUser && m.Role != kRoleQuorax; });
    return kept;
}

} // namespace

class TstConversation : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::filesystem::path file() const { return test::toPath(m_dir) / "messages.json"; }
    int brokenFiles() const
    {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
            n += entry.path().filename().string().starts_with("messages.json.broken-");
        return n;
    }

    // Runs one step of a script: "user:T" and "status:T" add a message of that role, "+T" streams T
    // into the last answer, "debug:T" and "stats:T" add those lines.
    static void run(Conversation& c, const QString& step)
    {
        if (step.startsWith('+')) {
            c.AppendToLast(step.mid(1).toStdString());
            return;
        }
        const QString kind = step.section(':', 0, 0);
        const std::string rest = step.section(':', 1).toStdString();
        if (kind == "debug")
            c.AddDebugMessage(rest);
        else if (kind == "stats")
            c.AddStatsMessage(rest);
        else
            c.AddMessage(kind.toStdString(), rest);
    }

private slots:
    void init() { std::filesystem::remove(file()); }

    void addingAndStreaming_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("changes");
        QTest::newRow("streaming into an empty conversation")
            << QStringList{"+Hallo", "+ Welt"} << QStringList{"quorax:Hallo Welt"}
            << QStringList{"added+day:quorax:Hallo", "last:quorax:Hallo Welt"};
        QTest::newRow("after a user message a new answer")
            << QStringList{"user:Frage", "+Ant", "+wort"} << QStringList{"user:Frage", "quorax:Antwort"}
            << QStringList{"added+day:user:Frage", "added:quorax:Ant", "last:quorax:Antwort"};
        QTest::newRow("after a status message a new answer")
            << QStringList{"+Alt", "status:⚠ Hinweis", "+Neu"}
            << QStringList{"quorax:Alt", "status:⚠ Hinweis", "quorax:Neu"}
            << QStringList{"added+day:quorax:Alt", "added:status:⚠ Hinweis", "added:quorax:Neu"};
        QTest::newRow("only the role quorax is extended")
            << QStringList{"tool:x", "+y"} << QStringList{"tool:x", "quorax:y"}
            << QStringList{"added+day:tool:x", "added:quorax:y"};
        QTest::newRow("debug and statistics lines are no messages")
            << QStringList{"+a", "stats:⏱ 1.0s", "debug:intern", "+b"} << QStringList{"quorax:ab"}
            << QStringList{"added+day:quorax:a", "stats:⏱ 1.0s", "debug:intern", "last:quorax:ab"};
        QTest::newRow("chunks are joined without separator")
            << QStringList{"+", "+ ", "+Zeile\n", "+😀"} << QStringList{"quorax: Zeile\n😀"}
            << QStringList{"added+day:quorax:", "last:quorax: ", "last:quorax: Zeile\n",
                           "last:quorax: Zeile\n😀"};
    }
    void addingAndStreaming()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, changes);
        FakeClock clock;
        Recorder rec;
        Conversation c(file());
        c.setClockForTesting(clock.fn());
        c.setObserver(rec.observer());
        for (const QString& step : steps)
            run(c, step);
        QCOMPARE(lines(c.messages()), messages);
        QCOMPARE(rec.described(), changes);
        for (const ChatMessage& m : c.messages())
            QCOMPARE(m.Time, clock.now.load());
        // What the file holds: every message but status messages, streamed answers complete.
        c.flushHistory();
        QCOMPARE(lines(loadHistoryFrom(file())), lines(savedPart(c.messages())));
    }

    void newDayFollowsTheLocalCalendar()
    {
        FakeClock clock;
        clock.now = localTime(2026, 3, 5, 23, 59, 59, 900);
        Recorder rec;
        Conversation c(file());
        c.setClockForTesting(clock.fn());
        c.setObserver(rec.observer());
        c.AddMessage("user", "spät");
        c.AddMessage("quorax", "noch heute");
        clock.now = localTime(2026, 3, 6, 0, 0, 0, 100);
        c.AppendToLast(" und morgen"); // streaming keeps the answer's own time
        c.AddMessage("user", "nach Mitternacht");
        QCOMPARE(rec.described(),
                 (QStringList{"added+day:user:spät", "added:quorax:noch heute",
                              "last:quorax:noch heute und morgen", "added+day:user:nach Mitternacht"}));
        QCOMPARE(c.messages()[1].Time, localTime(2026, 3, 5, 23, 59, 59, 900));
        QVERIFY(sameDay(localTime(2026, 3, 5, 0, 0, 0, 0), localTime(2026, 3, 5, 23, 59, 59, 999)));
        QVERIFY(!sameDay(localTime(2026, 3, 5, 23, 59, 59, 999), localTime(2026, 3, 6, 0, 0, 0, 0)));
        QVERIFY(!sameDay(localTime(2026, 3, 5, 12, 0, 0, 0), localTime(2027, 3, 5, 12, 0, 0, 0)));
    }

    void lookupFindsTheFirstOfTwins()
    {
        FakeClock clock;
        Conversation c(file());
        c.setClockForTesting(clock.fn());
        c.AddMessage("user", "a");
        c.AddMessage("user", "b");
        c.AddMessage("quorax", "c");
        QCOMPARE(c.lookup("user", clock.now), 0);
        QCOMPARE(c.lookup("quorax", clock.now), 2);
        QCOMPARE(c.lookup("user", clock.now.load() + 1ms), -1);
        QCOMPARE(c.lookup("User", clock.now), -1);
    }

    void selection()
    {
        FakeClock clock;
        Conversation c(file());
        c.setClockForTesting(clock.fn());
        for (const char* t : {"eins", "zwei", "drei"}) {
            c.AddMessage("user", t);
            clock.now = clock.now.load() + 1s;
        }
        QVERIFY(!c.selectionMode());

        c.enterSelectionMode(1);
        QVERIFY(c.selectionMode());
        QCOMPARE(c.selected(), std::vector<int>{1});
        c.enterSelectionMode(-1); // afresh, nothing selected
        QVERIFY(c.selectionMode());
        QCOMPARE(c.selectedCount(), std::size_t(0));

        c.toggleSelection(2);
        c.toggleSelection(0);
        QCOMPARE(c.selected(), (std::vector<int>{0, 2}));
        QVERIFY(c.isSelected(2) && !c.isSelected(1));
        c.toggleSelection(2);
        QCOMPARE(c.selected(), std::vector<int>{0});
        c.setSelected(1, true);
        c.setSelected(1, true);
        c.setSelected(0, false);
        QCOMPARE(c.selected(), std::vector<int>{1});
        // Indices that name no message are ignored.
        c.toggleSelection(3);
        c.setSelected(-1, true);
        c.enterSelectionMode(7);
        QCOMPARE(c.selectedCount(), std::size_t(0));

        // "Alle" selects everything, then nothing.
        c.selectAll();
        QCOMPARE(c.selected(), (std::vector<int>{0, 1, 2}));
        c.selectAll();
        QCOMPARE(c.selectedCount(), std::size_t(0));
        c.setSelected(0, true);
        c.selectAll();
        QCOMPARE(c.selectedCount(), std::size_t(3));

        c.exitSelectionMode();
        QVERIFY(!c.selectionMode());
        QCOMPARE(c.selectedCount(), std::size_t(0));
        QCOMPARE(c.messages().size(), std::size_t(3));
    }

    void deleteSelected_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QStringList>("left");
        const QStringList four{"user:eins", "+zwei", "status:drei", "user:vier"};
        QTest::newRow("first") << four << QList<int>{0}
                               << QStringList{"quorax:zwei", "status:drei", "user:vier"};
        QTest::newRow("middle and last")
            << four << QList<int>{1, 3} << QStringList{"user:eins", "status:drei"};
        QTest::newRow("status messages too")
            << four << QList<int>{2} << QStringList{"user:eins", "quorax:zwei", "user:vier"};
        QTest::newRow("all") << four << QList<int>{0, 1, 2, 3} << QStringList{};
    }
    void deleteSelected()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, selected);
        QFETCH(QStringList, left);
        FakeClock clock;
        Recorder rec;
        Conversation c(file());
        c.setClockForTesting(clock.fn());
        for (const QString& step : steps) {
            run(c, step);
            clock.now = clock.now.load() + 1s;
        }
        c.setObserver(rec.observer());

        c.enterSelectionMode(-1);
        QVERIFY(!c.deleteSelected()); // nothing selected: nothing happens, selection stays on
        QVERIFY(c.selectionMode());
        QCOMPARE(c.messages().size(), std::size_t(steps.size()));
        QVERIFY(rec.described().isEmpty());

        for (int i : selected)
            c.setSelected(i, true);
        QVERIFY(c.deleteSelected());
        QCOMPARE(lines(c.messages()), left);
        QVERIFY(!c.selectionMode());
        QCOMPARE(c.selectedCount(), std::size_t(0));
        QCOMPARE(rec.described(), QStringList{"deleted:" + left.join('|')});
        c.flushHistory();
        QCOMPARE(lines(loadHistoryFrom(file())), lines(savedPart(c.messages())));
    }

    void historyRoundTrip()
    {
        FakeClock clock;
        std::vector<ChatMessage> written;
        {
            Conversation c(file());
            c.setClockForTesting(clock.fn());
            c.AddMessage("user", "Grüße \"du\" <b>\n\tZeile 2");
            clock.now = clock.now.load() + 1234ms;
            c.AppendToLast("Ant");
            c.AppendToLast("wort 😀");
            c.AddMessage("status", "nicht gespeichert");
            c.AddStatsMessage("auch nicht");
            written = c.messages();
            // The destructor writes what is still pending.
        }
        QCOMPARE(written.size(), std::size_t(3));

        Recorder rec;
        Conversation later(file());
        later.setObserver(rec.observer());
        QVERIFY(later.LoadHistory());
        const std::vector<ChatMessage> expected{written[0], written[1]};
        QVERIFY(later.messages() == expected); // roles, texts and times to the millisecond
        QCOMPARE(rec.described(), QStringList{"loaded:" + lines(expected).join('|')});

        // Loading saves nothing.
        std::filesystem::remove(file());
        later.flushHistory();
        QVERIFY(!std::filesystem::exists(file()));

        // No history: the conversation stays as it is and nothing is reported.
        QVERIFY(!later.LoadHistory());
        QVERIFY(later.messages() == expected);
        QCOMPARE(rec.described().size(), 1);
        // A damaged one: the messages stay, a status message says the file was moved aside.
        const int brokenBefore = brokenFiles();
        {
            std::ofstream(file()) << "[{\"role\": \"user\", \"text\": 5}]";
        }
        QVERIFY(!later.LoadHistory());
        const std::vector<ChatMessage> after = later.messages();
        QCOMPARE(after.size(), expected.size() + 1);
        QVERIFY(std::equal(expected.begin(), expected.end(), after.begin()));
        QCOMPARE(after.back().Role, std::string(kRoleStatus));
        QVERIFY2(after.back().Text.starts_with(
                     "⚠ Der Chatverlauf war beschädigt und wurde als messages.json.broken-"),
                 after.back().Text.c_str());
        QCOMPARE(rec.described().size(), 2);

        // The broken file stays aside; what the conversation holds is written back in its place,
        // so the next start finds the history again.
        later.flushHistory();
        Conversation fresh(file());
        QVERIFY(fresh.LoadHistory());
        QVERIFY(fresh.messages() == expected);
        QCOMPARE(brokenFiles(), brokenBefore + 1);
    }

    // The file keeps the last hundred user and agent messages; the conversation the last 150 to 199
    // of every role, let go in steps of 50, which its view follows.
    void fileKeepsTheLastHundredAndTheConversationItsBound()
    {
        FakeClock clock;
        Recorder rec;
        Conversation c(file());
        c.setObserver(rec.observer());
        c.setClockForTesting(clock.fn());
        for (int i = 0; i < 130; ++i) {
            clock.now = clock.now.load() + 1s;
            if (i % 10 == 0)
                c.AddMessage("status", "Status " + std::to_string(i));
            c.AddMessage("user", "Frage " + std::to_string(i));
            c.AppendToLast("Antwort ");
            c.AppendToLast(std::to_string(i));
        }
        const std::vector<ChatMessage> all = c.messages();
        // 273 added: at the 200th the oldest 50 went, and again at the next 200th.
        QCOMPARE(all.size(), std::size_t(173));
        QCOMPARE(rec.described().filter(QStringLiteral("trimmed:")),
                 (QStringList{QStringLiteral("trimmed:50"), QStringLiteral("trimmed:50")}));
        QCOMPARE(text(all.back().Text), QStringLiteral("Antwort 129"));
        QVERIFY(replay(rec.changes) == all);
        c.flushHistory();
        const std::vector<ChatMessage> saved = loadHistoryFrom(file());
        QCOMPARE(saved.size(), kMaxHistoryMessages);
        QVERIFY(saved == savedPart(all));
        QCOMPARE(text(saved.front().Text), QStringLiteral("Frage 80"));
        QCOMPARE(text(saved.back().Text), QStringLiteral("Antwort 129"));

        Conversation restarted(file());
        QVERIFY(restarted.LoadHistory());
        QVERIFY(restarted.messages() == saved);
    }

    // Messages let go leave the selection; the others keep theirs under their new index.
    void trimmingKeepsTheSelection()
    {
        Conversation c(file());
        for (int i = 0; i < 199; ++i)
            c.AddMessage("user", "Frage " + std::to_string(i));
        c.enterSelectionMode(10);
        c.setSelected(120, true);
        QCOMPARE(c.selected(), (std::vector<int>{10, 120}));
        c.AddMessage("user", "Frage 199");
        QCOMPARE(c.size(), std::size_t(150));
        QCOMPARE(text(c.messages().front().Text), QStringLiteral("Frage 50"));
        QCOMPARE(c.selected(), std::vector<int>{70});
        QCOMPARE(text(c.messages()[70].Text), QStringLiteral("Frage 120"));
    }

    void changesFromTwoThreadsAreReportedInOrder()
    {
        Recorder rec;
        Conversation c(file());
        std::atomic<bool> outOfOrder{false};
        std::size_t added = 0; // only the reporting thread counts, one report at a time
        // What was streamed into answers the conversation has let go since.
        std::size_t streamedAndDropped = 0;
        c.setObserver([&](const ConversationChange& change) {
            // Reports come outside the lock (reading here would deadlock otherwise), one after the
            // other: the n-th added message is the n-th message of the conversation, counted from
            // the first one it still holds. The other thread may have made the conversation let
            // messages go (always kTrimStep at once) that are not reported yet.
            if (change.kind == ConversationChange::Kind::Added) {
                const std::vector<ChatMessage> now = c.messages();
                bool found = false;
                for (std::size_t dropped = 0; dropped <= added && !found;
                     dropped += Conversation::kTrimStep) {
                    const std::size_t at = added - dropped;
                    found = at < now.size() && now[at].Time == change.message.Time &&
                            now[at].Role == change.message.Role;
                }
                if (!found)
                    outOfOrder = true;
                ++added;
            }
            rec.observer()(change);
            if (change.kind == ConversationChange::Kind::Trimmed) {
                std::vector<ConversationChange> before(rec.changes.begin(), rec.changes.end() - 1);
                const std::vector<ChatMessage> shown = replay(before);
                for (std::size_t i = 0; i < change.count && i < shown.size(); ++i)
                    streamedAndDropped += shown[i].Role == kRoleQuorax ? shown[i].Text.size() : 0;
                added -= change.count;
            }
        });
        const auto worker = [&c](const std::string& name) {
            for (int i = 0; i < 200; ++i) {
                if (i % 3 == 0)
                    c.AddMessage("user", name + std::to_string(i));
                c.AppendToLast(name);
                if (i % 50 == 0)
                    c.AddStatsMessage(name);
            }
        };
        std::thread a(worker, "a");
        std::thread b(worker, "b");
        a.join();
        b.join();
        c.flushHistory();

        QVERIFY(!outOfOrder);
        const std::vector<ChatMessage> all = c.messages();
        QVERIFY(replay(rec.changes) == all);
        std::size_t streamed = streamedAndDropped;
        for (const ChatMessage& m : all)
            streamed += m.Role == kRoleQuorax ? m.Text.size() : 0;
        QCOMPARE(streamed, std::size_t(400)); // every chunk arrived exactly once
        QCOMPARE(std::count_if(
                     rec.changes.begin(), rec.changes.end(),
                     [](const ConversationChange& ch) { return ch.kind == ConversationChange::Kind::Stats; }),
                 std::ptrdiff_t(8));
        // The last save written is that of the last change.
        QVERIFY(loadHistoryFrom(file()) == savedPart(all));
    }

    void observerMayChangeTheConversation()
    {
        FakeClock clock;
        Recorder rec;
        Conversation c(file());
        c.setClockForTesting(clock.fn());
        c.setObserver([&](const ConversationChange& change) {
            rec.observer()(change);
            if (change.kind == ConversationChange::Kind::Stats)
                c.AddMessage("status", "nach der Statistik");
        });
        c.AppendToLast("Antwort");
        c.AddStatsMessage("⏱ 1.0s");
        c.AppendToLast("Neu");
        QCOMPARE(rec.described(), (QStringList{"added+day:quorax:Antwort", "stats:⏱ 1.0s",
                                               "added:status:nach der Statistik", "added:quorax:Neu"}));
    }

    void flushWaitsForAReportInProgress()
    {
        Conversation c(file());
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, released = false;
        c.setObserver([&](const ConversationChange& change) {
            if (change.message.Text != "eins")
                return;
            std::unique_lock lock(mu);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        });
        std::thread reporter([&] { c.AddMessage("user", "eins"); });
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return entered; });
        }
        // Queued behind the report in progress; this thread returns at once.
        c.AddMessage("user", "zwei");
        QStringList atFlush;
        std::thread flusher([&] {
            c.flushHistory();
            atFlush = lines(loadHistoryFrom(file()));
        });
        std::this_thread::sleep_for(50ms); // let the flusher reach its wait
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
        flusher.join();
        reporter.join();
        QCOMPARE(atFlush, (QStringList{"user:eins", "user:zwei"}));
    }
};

QTEST_APPLESS_MAIN(TstConversation)
#include "tst_conversation.moc"
