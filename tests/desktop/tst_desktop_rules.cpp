#include "desktop/activity_log.h"
#include "desktop/desktop_rules.h"

#include <QtTest>

#include <future>

using namespace quorax;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(RuleKind)
Q_DECLARE_METATYPE(DesktopRule)
Q_DECLARE_METATYPE(std::optional<QuestionAnswer>)

namespace {

DesktopCommand command(const char* action, const char* text = "")
{
    DesktopCommand c;
    c.Action = action;
    c.RequestID = "r1";
    c.Text = text;
    c.Cmd = text;
    return c;
}

// The rules and the questions of one DesktopPermissions, as a test watches them.
struct Gate
{
    std::mutex mu;
    DesktopRules rules;
    std::vector<DesktopQuestion> asked;
    std::vector<std::uint64_t> withdrawn;
    std::unique_ptr<DesktopPermissions> permissions;

    explicit Gate(std::chrono::milliseconds answerTime = 10s)
    {
        DesktopPermissions::Hooks hooks;
        hooks.rules = [this] {
            std::lock_guard lock(mu);
            return rules;
        };
        hooks.ask = [this](const DesktopQuestion& q) {
            std::lock_guard lock(mu);
            asked.push_back(q);
        };
        hooks.withdraw = [this](std::uint64_t id) {
            std::lock_guard lock(mu);
            withdrawn.push_back(id);
        };
        permissions = std::make_unique<DesktopPermissions>(std::move(hooks), answerTime);
    }
    void set(RuleKind kind, DesktopRule rule)
    {
        std::lock_guard lock(mu);
        rules[kind] = rule;
    }
    std::size_t questions()
    {
        std::lock_guard lock(mu);
        return asked.size();
    }
    DesktopQuestion question(std::size_t i)
    {
        std::lock_guard lock(mu);
        return asked.at(i);
    }
    std::vector<std::uint64_t> withdrawals()
    {
        std::lock_guard lock(mu);
        return withdrawn;
    }
    // Decides on a thread of its own, as a command's task does.
    std::future<RuleVerdict> decideLater(DesktopCommand cmd, DoneSignal* cancel = nullptr)
    {
        return std::async(std::launch::async,
                          [this, cmd, cancel] { return permissions->decide(cmd, cancel); });
    }
    bool waitForQuestions(std::size_t n)
    {
        return QTest::qWaitFor([&] { return questions() >= n; }, 5000);
    }
};

bool ready(std::future<RuleVerdict>& f, std::chrono::milliseconds wait = 0ms)
{
    return f.wait_for(wait) == std::future_status::ready;
}

} // namespace

// The user's rules over desktop commands: what runs, what is refused, and the questions that wait
// for an answer on the command's own thread.
class TstDesktopRules : public QObject
{
    Q_OBJECT

private slots:
    // Every kind under "allow" and "deny", through one action of each kind; "wait" and unknown
    // actions belong to no kind and always run.
    void rulesDecideEveryKind_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<RuleKind>("kind");
        QTest::addColumn<QString>("name");
        const struct
        {
            const char* action;
            RuleKind kind;
            const char* name;
        } rows[] = {
            {"screenshot", RuleKind::Screen, "Bildschirm lesen"},
            {"system_info", RuleKind::Screen, "Bildschirm lesen"},
            {"zoom", RuleKind::Screen, "Bildschirm lesen"},
            {"ui_tree", RuleKind::Screen, "Bildschirm lesen"},
            {"ui_click", RuleKind::Input, "Maus und Tastatur"},
            {"ui_set_text", RuleKind::Input, "Maus und Tastatur"},
            {"mouse_click", RuleKind::Input, "Maus und Tastatur"},
            {"type_text", RuleKind::Input, "Maus und Tastatur"},
            {"hold_key", RuleKind::Input, "Maus und Tastatur"},
            {"clipboard_get", RuleKind::ClipboardRead, "Zwischenablage lesen"},
            {"clipboard_set", RuleKind::ClipboardWrite, "Zwischenablage schreiben"},
            {"open_app", RuleKind::Open, "Programme und Webseiten öffnen"},
            {"open_url", RuleKind::Open, "Programme und Webseiten öffnen"},
            {"shell_exec", RuleKind::Shell, "Shell-Befehle"},
            {"list_windows", RuleKind::Windows, "Fenster steuern"},
            {"close_window", RuleKind::Windows, "Fenster steuern"},
        };
        for (const auto& r : rows)
            QTest::newRow(r.action) << QString::fromLatin1(r.action) << r.kind << QString::fromUtf8(r.name);
    }
    void rulesDecideEveryKind()
    {
        QFETCH(QString, action);
        QFETCH(RuleKind, kind);
        QFETCH(QString, name);
        const DesktopCommand cmd = command(action.toUtf8().constData());
        QCOMPARE(ruleKindOf(cmd.Action), std::optional<RuleKind>(kind));

        Gate gate;
        RuleVerdict v = gate.permissions->decide(cmd, nullptr);
        QVERIFY(v.Run);
        QCOMPARE(v.Decision, std::string(kDecisionAllowed));

        // Denying this kind refuses it at once and leaves every other kind alone.
        gate.set(kind, DesktopRule::Deny);
        v = gate.permissions->decide(cmd, nullptr);
        QVERIFY(!v.Run);
        QCOMPARE(v.Decision, std::string(kDecisionRefused));
        QCOMPARE(QString::fromStdString(v.Error), QStringLiteral("Vom Benutzer nicht erlaubt: ") + name);
        for (RuleKind other : kAllRuleKinds)
            if (other != kind)
                gate.set(other, DesktopRule::Ask);
        gate.set(kind, DesktopRule::Allow);
        QVERIFY(gate.permissions->decide(cmd, nullptr).Run);
        QCOMPARE(gate.questions(), std::size_t(0));

        for (const char* free : {"wait", "teleport"}) {
            QVERIFY(!ruleKindOf(free));
            for (RuleKind k : kAllRuleKinds)
                gate.set(k, DesktopRule::Deny);
            QVERIFY(gate.permissions->decide(command(free), nullptr).Run);
        }
    }

    // An asked command waits on its thread until the user answers, the time is up or its cancel
    // fires; the question is withdrawn in every case.
    void askedCommandsWaitForTheAnswer_data()
    {
        QTest::addColumn<std::optional<QuestionAnswer>>("answer");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("run");
        QTest::addColumn<QString>("decision");
        QTest::addColumn<QString>("error");
        QTest::newRow("allowed") << std::optional(QuestionAnswer::Allow) << false << true << "asked"
                                 << "";
        QTest::newRow("allowed for the session")
            << std::optional(QuestionAnswer::AllowSession) << false << true << "asked"
            << "";
        QTest::newRow("refused") << std::optional(QuestionAnswer::Refuse) << false << false << "refused"
                                 << "Vom Benutzer abgelehnt";
        QTest::newRow("no answer in time") << std::optional<QuestionAnswer>() << false << false << "refused"
                                           << "Vom Benutzer abgelehnt";
        QTest::newRow("cancelled") << std::optional<QuestionAnswer>() << true << false << "cancelled"
                                   << "";
    }
    void askedCommandsWaitForTheAnswer()
    {
        QFETCH(std::optional<QuestionAnswer>, answer);
        QFETCH(bool, cancel);
        QFETCH(bool, run);
        QFETCH(QString, decision);
        QFETCH(QString, error);
        const bool timesOut = !answer && !cancel;
        Gate gate(timesOut ? 300ms : 20s);
        gate.set(RuleKind::Shell, DesktopRule::Ask);
        DoneSignal stop;
        QElapsedTimer clock;
        clock.start();
        std::future<RuleVerdict> verdict = gate.decideLater(command("shell_exec", "rm -r ~/tmp"), &stop);
        QVERIFY(gate.waitForQuestions(1));
        const DesktopQuestion q = gate.question(0);
        QCOMPARE(q.Kind, RuleKind::Shell);
        QCOMPARE(q.Text, std::string("Quorax möchte einen Shell-Befehl ausführen: rm -r ~/tmp"));
        QCOMPARE(q.Spoken, std::string("Darf ich einen Shell-Befehl ausführen? Ja oder nein?"));
        QCOMPARE(gate.permissions->firstQuestion()->Id, q.Id);
        QVERIFY(!ready(verdict, 100ms));

        if (answer)
            QVERIFY(gate.permissions->answer(q.Id, *answer));
        if (cancel)
            stop.fire();
        QVERIFY(ready(verdict, 5s));
        const RuleVerdict v = verdict.get();
        QCOMPARE(v.Run, run);
        QCOMPARE(QString::fromStdString(v.Decision), decision);
        QCOMPARE(QString::fromStdString(v.Error), error);
        if (timesOut)
            QVERIFY(clock.elapsed() >= 300);
        QCOMPARE(gate.withdrawals(), std::vector<std::uint64_t>{q.Id});
        QVERIFY(!gate.permissions->firstQuestion());
        // Answered or not, the question is over.
        QVERIFY(!gate.permissions->answer(q.Id, QuestionAnswer::Allow));
    }

    // "Immer erlauben (diese Sitzung)" lets its kind run without asking, answers the questions of that
    // kind that wait beside it, and ends when the allowances are forgotten; other kinds still ask.
    void sessionAllowanceCoversItsKind()
    {
        Gate gate;
        gate.set(RuleKind::Shell, DesktopRule::Ask);
        gate.set(RuleKind::ClipboardRead, DesktopRule::Ask);
        std::future<RuleVerdict> first = gate.decideLater(command("shell_exec", "echo 1"));
        QVERIFY(gate.waitForQuestions(1));
        std::future<RuleVerdict> second = gate.decideLater(command("shell_exec", "echo 2"));
        std::future<RuleVerdict> clip = gate.decideLater(command("clipboard_get"));
        QVERIFY(gate.waitForQuestions(3));
        QCOMPARE(gate.permissions->questionsWaiting(), std::size_t(3));
        QVERIFY(gate.permissions->answer(gate.question(0).Id, QuestionAnswer::AllowSession));
        QVERIFY(ready(first, 5s) && ready(second, 5s));
        QCOMPARE(first.get().Decision, std::string(kDecisionAsked));
        QVERIFY(second.get().Run);
        QVERIFY(!ready(clip, 100ms));
        QCOMPARE(gate.permissions->questionsWaiting(), std::size_t(1));

        const RuleVerdict later = gate.permissions->decide(command("shell_exec", "echo 3"), nullptr);
        QVERIFY(later.Run);
        QCOMPARE(later.Decision, std::string(kDecisionAllowed));
        QCOMPARE(gate.questions(), std::size_t(3));
        // A denied kind stays denied whatever was allowed for the session.
        gate.set(RuleKind::Shell, DesktopRule::Deny);
        QVERIFY(!gate.permissions->decide(command("shell_exec", "echo 4"), nullptr).Run);

        QVERIFY(gate.permissions->answer(gate.permissions->firstQuestion()->Id, QuestionAnswer::Refuse));
        QVERIFY(ready(clip, 5s));
        QVERIFY(!clip.get().Run);

        gate.set(RuleKind::Shell, DesktopRule::Ask);
        gate.permissions->forgetSessionAllowances();
        DoneSignal stop;
        std::future<RuleVerdict> again = gate.decideLater(command("shell_exec", "echo 5"), &stop);
        QVERIFY(gate.waitForQuestions(4));
        stop.fire();
        QVERIFY(ready(again, 5s));
    }

    // While a question waits, mouse and keyboard commands wait too, also when their kind is allowed:
    // the agent must not click or type the answer. A cancel ends the wait.
    void inputWaitsWhileAQuestionWaits()
    {
        Gate gate;
        gate.set(RuleKind::Open, DesktopRule::Ask);
        std::future<RuleVerdict> open = gate.decideLater(command("open_url", "https://example.org"));
        QVERIFY(gate.waitForQuestions(1));
        std::future<RuleVerdict> click = gate.decideLater(command("mouse_click"));
        DoneSignal stop;
        std::future<RuleVerdict> typing = gate.decideLater(command("type_text", "j"), &stop);
        // Other kinds do not wait.
        QVERIFY(gate.permissions->decide(command("screenshot"), nullptr).Run);
        QVERIFY(!ready(click, 200ms));
        stop.fire();
        QVERIFY(ready(typing, 5s));
        QCOMPARE(typing.get().Decision, std::string(kDecisionCancelled));
        QVERIFY(!ready(click));

        QVERIFY(gate.permissions->answer(gate.question(0).Id, QuestionAnswer::Allow));
        QVERIFY(ready(open, 5s) && ready(click, 5s));
        QVERIFY(open.get().Run);
        const RuleVerdict v = click.get();
        QVERIFY(v.Run);
        QCOMPARE(v.Decision, std::string(kDecisionAllowed));
    }

    void spokenAnswers_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<std::optional<QuestionAnswer>>("answer");
        const auto yes = std::optional(QuestionAnswer::Allow);
        const auto no = std::optional(QuestionAnswer::Refuse);
        const std::optional<QuestionAnswer> none;
        QTest::newRow("ja") << "Ja." << yes;
        QTest::newRow("ja bitte") << " Ja, bitte!" << yes;
        QTest::newRow("okay") << "Okay, mach." << yes;
        QTest::newRow("nein") << "Nein." << no;
        QTest::newRow("nein danke") << "NEIN, danke" << no;
        QTest::newRow("nö") << "Nö" << no;
        QTest::newRow("ja aber nicht") << "Ja, aber nicht jetzt." << no;
        QTest::newRow("something else") << "Wie wird das Wetter?" << none;
        QTest::newRow("a long sentence")
            << "Ja also ich wollte eigentlich noch etwas ganz anderes fragen" << none;
        QTest::newRow("empty") << "" << none;
        QTest::newRow("janein in a word") << "Jahreszeit" << none;
    }
    void spokenAnswers()
    {
        QFETCH(QString, transcript);
        QFETCH(std::optional<QuestionAnswer>, answer);
        QCOMPARE(spokenAnswer(transcript.toStdString()), answer);
    }

    void questionTexts_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("question");
        QTest::newRow("screenshot") << "screenshot"
                                    << ""
                                    << "Quorax möchte ein Bildschirmfoto aufnehmen";
        QTest::newRow("system facts")
            << "system_info"
            << ""
            << "Quorax möchte die Angaben zum System lesen (Betriebssystem, Sprache, Tastatur, Bildschirme)";
        QTest::newRow("typing") << "type_text"
                                << "Hallo Welt"
                                << "Quorax möchte Text tippen: „Hallo Welt“";
        QTest::newRow("clipboard") << "clipboard_get"
                                   << ""
                                   << "Quorax möchte die Zwischenablage lesen";
        QTest::newRow("program") << "open_app"
                                 << "notepad"
                                 << "Quorax möchte ein Programm öffnen: notepad";
        QTest::newRow("window") << "close_window"
                                << "Editor"
                                << "Quorax möchte ein Fenster schließen: „Editor“";
        QTest::newRow("long text is cut")
            << "clipboard_set" << QString(400, QChar(u'ä'))
            << "Quorax möchte in die Zwischenablage schreiben: „" + QString(300, QChar(u'ä')) + "…“";
        QTest::newRow("text into a field")
            << "ui_set_text"
            << "Grüße aus Köln"
            << "Quorax möchte Text in ein Eingabefeld schreiben: „Grüße aus Köln“";
        QTest::newRow("unknown action") << "teleport"
                                        << ""
                                        << "Quorax möchte den Befehl „teleport“ ausführen";
    }
    void questionTexts()
    {
        QFETCH(QString, action);
        QFETCH(QString, text);
        QFETCH(QString, question);
        const std::string a = action.toStdString();
        const std::string t = text.toStdString();
        QCOMPARE(QString::fromStdString(questionText(command(a.c_str(), t.c_str()))), question);
    }
};

QTEST_GUILESS_MAIN(TstDesktopRules)
#include "tst_desktop_rules.moc"
