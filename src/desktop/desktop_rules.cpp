#include "desktop/desktop_rules.h"

#include "core/text.h"
#include "desktop/activity_log.h"

#include <algorithm>
#include <array>

namespace quorax {
namespace {

constexpr std::array<std::string_view, kRuleKinds> kKindNames{
    "Bildschirm lesen",
    "Maus und Tastatur",
    "Zwischenablage lesen",
    "Zwischenablage schreiben",
    "Programme und Webseiten öffnen",
    "Shell-Befehle",
    "Fenster steuern",
};

constexpr std::array<std::string_view, kRuleKinds> kSpoken{
    "Darf ich den Bildschirm ansehen?",
    "Darf ich Maus und Tastatur bedienen?",
    "Darf ich die Zwischenablage lesen?",
    "Darf ich in die Zwischenablage schreiben?",
    "Darf ich ein Programm oder eine Webseite öffnen?",
    "Darf ich einen Shell-Befehl ausführen?",
    "Darf ich ein Fenster steuern?",
};

// A text of the agent's as the question shows it: at most this many characters.
constexpr std::size_t kShownChars = 300;

std::string shortened(std::string_view text)
{
    std::string out = firstChars(text, kShownChars);
    if (utf8Length(text) > kShownChars)
        out += "…";
    return out;
}

std::string inQuotes(std::string_view text)
{
    return "„" + shortened(text) + "“";
}

std::string point(const DesktopCommand& cmd)
{
    return strformat("(%d, %d)", static_cast<int>(cmd.X), static_cast<int>(cmd.Y));
}

} // namespace

std::optional<RuleKind> ruleKindOf(std::string_view action)
{
    // The log's kinds, with the clipboard split by direction and waiting left free.
    switch (activityKindOf(action)) {
    case ActivityKind::Screen:
        if (action == "wait")
            return std::nullopt;
        return RuleKind::Screen;
    case ActivityKind::Input:
        return RuleKind::Input;
    case ActivityKind::Clipboard:
        return action == "clipboard_set" ? RuleKind::ClipboardWrite : RuleKind::ClipboardRead;
    case ActivityKind::Open:
        return RuleKind::Open;
    case ActivityKind::Shell:
        return RuleKind::Shell;
    case ActivityKind::Windows:
        return RuleKind::Windows;
    case ActivityKind::Other:
        break;
    }
    return std::nullopt;
}

std::string_view ruleKindName(RuleKind kind)
{
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::string deniedError(RuleKind kind)
{
    return "Vom Benutzer nicht erlaubt: " + std::string(ruleKindName(kind));
}

std::string questionText(const DesktopCommand& cmd)
{
    const std::string& a = cmd.Action;
    const std::string window = inQuotes(cmd.Text.empty() ? cmd.WindowID : cmd.Text);
    std::string what;
    if (a == "screenshot")
        what = "ein Bildschirmfoto aufnehmen";
    else if (a == "zoom")
        what = "einen Ausschnitt des Bildschirms vergrößert ansehen";
    else if (a == "list_monitors")
        what = "die Bildschirme auflisten";
    else if (a == "system_info")
        what = "die Angaben zum System lesen (Betriebssystem, Sprache, Tastatur, Bildschirme)";
    else if (a == "cursor_position")
        what = "die Position des Mauszeigers lesen";
    else if (a == "ui_tree")
        what = "die Bedienelemente auf dem Bildschirm lesen";
    else if (a == "type_text")
        what = "Text tippen: " + inQuotes(cmd.Text);
    else if (a == "key_press" || a == "hold_key")
        what = "Tasten drücken: " + inQuotes(cmd.Key.empty() ? cmd.Text : cmd.Key);
    else if (a == "mouse_move" || a == "move_mouse")
        what = "die Maus nach " + point(cmd) + " bewegen";
    else if (a == "scroll")
        what = "bei " + point(cmd) + " scrollen";
    else if (a == "drag_and_drop")
        what = strformat("von %s nach (%d, %d) ziehen", point(cmd).c_str(), static_cast<int>(cmd.X2),
                         static_cast<int>(cmd.Y2));
    else if (a == "mouse_down" || a == "mouse_up")
        what = "eine Maustaste drücken oder loslassen";
    else if (a == "ui_click")
        what = "ein Bedienelement betätigen (" + shortened(cmd.Element) + ")";
    else if (a == "ui_focus")
        what = "einem Bedienelement den Fokus geben (" + shortened(cmd.Element) + ")";
    else if (a == "ui_set_text")
        what = "Text in ein Eingabefeld schreiben: " + inQuotes(cmd.Text);
    else if (a == "ui_select")
        what = "ein Bedienelement auswählen (" + shortened(cmd.Element) + ")";
    else if (a == "ui_scroll_into_view")
        what = "zu einem Bedienelement scrollen (" + shortened(cmd.Element) + ")";
    else if (ruleKindOf(a) == RuleKind::Input)
        what = "bei " + point(cmd) + " klicken";
    else if (a == "clipboard_get")
        what = "die Zwischenablage lesen";
    else if (a == "clipboard_set")
        what = "in die Zwischenablage schreiben: " + inQuotes(cmd.Text);
    else if (a == "open_app")
        what = "ein Programm öffnen: " + shortened(cmd.Text);
    else if (a == "open_url")
        what = "eine Webseite öffnen: " + shortened(cmd.URL.empty() ? cmd.Text : cmd.URL);
    else if (a == "shell_exec")
        what = "einen Shell-Befehl ausführen: " + shortened(cmd.Cmd);
    else if (a == "list_windows")
        what = "die offenen Fenster auflisten";
    else if (a == "get_active_window")
        what = "das aktive Fenster abfragen";
    else if (a == "focus_window")
        what = "ein Fenster in den Vordergrund holen: " + window;
    else if (a == "close_window")
        what = "ein Fenster schließen: " + window;
    else if (a == "move_window")
        what = "ein Fenster verschieben: " + window;
    else if (a == "resize_window")
        what = "die Größe eines Fensters ändern: " + window;
    else if (a == "minimize_window")
        what = "ein Fenster minimieren: " + window;
    else if (a == "maximize_window")
        what = "ein Fenster maximieren: " + window;
    else if (a == "restore_window")
        what = "ein Fenster wiederherstellen: " + window;
    else
        what = "den Befehl " + inQuotes(a) + " ausführen";
    return "Quorax möchte " + what;
}

std::string spokenQuestion(RuleKind kind)
{
    return std::string(kSpoken[static_cast<std::size_t>(kind)]) + " Ja oder nein?";
}

std::optional<QuestionAnswer> spokenAnswer(std::string_view transcript)
{
    // Words of letters only, lower case: "Ja, bitte." gives "ja", "bitte".
    std::string lower = toLowerUnicode(transcript);
    for (char& c : lower)
        if (static_cast<unsigned char>(c) < 0x80 && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9'))
            c = ' ';
    const std::vector<std::string_view> words = splitFields(lower);
    // A longer sentence is something else said while the question waits.
    if (words.empty() || words.size() > 6)
        return std::nullopt;
    constexpr std::array<std::string_view, 9> no{"nein",  "nee",  "nö",        "ablehnen", "abgelehnt",
                                                 "stopp", "stop", "abbrechen", "nicht"};
    constexpr std::array<std::string_view, 9> yes{"ja",   "jawohl", "jep",      "okay",         "ok",
                                                  "klar", "gerne",  "erlauben", "einverstanden"};
    for (std::string_view w : words)
        if (std::find(no.begin(), no.end(), w) != no.end())
            return QuestionAnswer::Refuse;
    if (std::find(yes.begin(), yes.end(), words.front()) != yes.end())
        return QuestionAnswer::Allow;
    return std::nullopt;
}

DesktopPermissions::DesktopPermissions(Hooks hooks, std::chrono::milliseconds answerTime)
    : m_hooks(std::move(hooks)), m_answerTime(answerTime)
{}

RuleVerdict DesktopPermissions::decide(const DesktopCommand& cmd, DoneSignal* cancel)
{
    const std::optional<RuleKind> kind = ruleKindOf(cmd.Action);
    if (kind == RuleKind::Input && !waitWhileAsking(cancel))
        return {false, kDecisionCancelled, {}};
    if (!kind)
        return {true, kDecisionAllowed, {}};
    const DesktopRule rule = m_hooks.rules ? m_hooks.rules()[*kind] : DesktopRule::Allow;
    switch (rule) {
    case DesktopRule::Allow:
        return {true, kDecisionAllowed, {}};
    case DesktopRule::Deny:
        return {false, kDecisionRefused, deniedError(*kind)};
    case DesktopRule::Ask:
        break;
    }
    {
        std::lock_guard lock(m_mu);
        if (m_sessionAllowed.contains(*kind))
            return {true, kDecisionAllowed, {}};
    }
    return ask(cmd, *kind, cancel);
}

bool DesktopPermissions::waitWhileAsking(DoneSignal* cancel)
{
    {
        std::lock_guard lock(m_mu);
        if (m_waiting.empty())
            return true;
    }
    // The listener takes the lock: it is set up before and ends after the lock is held here.
    CancelListener wake(cancel, [this] {
        std::lock_guard l(m_mu);
        m_changed.notify_all();
    });
    std::unique_lock lock(m_mu);
    m_changed.wait(lock, [&] { return m_waiting.empty() || (cancel && cancel->fired()); });
    return m_waiting.empty();
}

RuleVerdict DesktopPermissions::ask(const DesktopCommand& cmd, RuleKind kind, DoneSignal* cancel)
{
    DesktopQuestion q;
    q.Kind = kind;
    q.Text = questionText(cmd);
    q.Spoken = spokenQuestion(kind);
    q.Deadline = std::chrono::steady_clock::now() + m_answerTime;
    {
        std::lock_guard lock(m_mu);
        q.Id = ++m_nextId;
        m_waiting.push_back({q, std::nullopt});
    }
    if (m_hooks.ask)
        m_hooks.ask(q);

    std::optional<QuestionAnswer> answer;
    bool cancelled = false;
    {
        CancelListener wake(cancel, [this] {
            std::lock_guard l(m_mu);
            m_changed.notify_all();
        });
        std::unique_lock lock(m_mu);
        const auto mine = [&] {
            return std::find_if(m_waiting.begin(), m_waiting.end(),
                                [&](const Waiting& w) { return w.question.Id == q.Id; });
        };
        m_changed.wait_until(lock, q.Deadline, [&] { return mine()->answer || (cancel && cancel->fired()); });
        const auto it = mine();
        answer = it->answer;
        cancelled = !answer && cancel && cancel->fired();
        m_waiting.erase(it);
        if (answer == QuestionAnswer::AllowSession)
            m_sessionAllowed.insert(kind);
    }
    // Mouse and keyboard commands held back by this question may go on.
    m_changed.notify_all();
    if (m_hooks.withdraw)
        m_hooks.withdraw(q.Id);

    if (cancelled)
        return {false, kDecisionCancelled, {}};
    if (!answer || *answer == QuestionAnswer::Refuse)
        return {false, kDecisionRefused, kRefusedByUserError};
    return {true, kDecisionAsked, {}};
}

bool DesktopPermissions::answer(std::uint64_t id, QuestionAnswer answer)
{
    {
        std::lock_guard lock(m_mu);
        const auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                                     [&](const Waiting& w) { return w.question.Id == id; });
        if (it == m_waiting.end() || it->answer)
            return false;
        it->answer = answer;
        if (answer == QuestionAnswer::AllowSession) {
            m_sessionAllowed.insert(it->question.Kind);
            for (Waiting& w : m_waiting)
                if (w.question.Kind == it->question.Kind && !w.answer)
                    w.answer = QuestionAnswer::AllowSession;
        }
    }
    m_changed.notify_all();
    return true;
}

std::optional<DesktopQuestion> DesktopPermissions::firstQuestion() const
{
    std::lock_guard lock(m_mu);
    for (const Waiting& w : m_waiting)
        if (!w.answer)
            return w.question;
    return std::nullopt;
}

std::size_t DesktopPermissions::questionsWaiting() const
{
    std::lock_guard lock(m_mu);
    return static_cast<std::size_t>(
        std::count_if(m_waiting.begin(), m_waiting.end(), [](const Waiting& w) { return !w.answer; }));
}

void DesktopPermissions::forgetSessionAllowances()
{
    std::lock_guard lock(m_mu);
    m_sessionAllowed.clear();
}

} // namespace quorax
