#include "dev_agent.h"

#include <QRegularExpression>
#include <QWebSocket>

#include <cstdio>

namespace quorax::devserver {
namespace {

constexpr int kFragmentIntervalMs = 40;
constexpr int kThinkMs = 300;
constexpr int kResultTimeoutMs = 60000;

const char* kHelp =
    "Befehle des Entwicklungsservers:\n"
    "/screenshot · /click X Y [left|right|middle] · /doubleclick X Y · /rightclick X Y · /move X Y\n"
    "/drag X Y X2 Y2 · /scroll up|down|left|right [N] · /type TEXT · /key KOMBINATION\n"
    "/clip (lesen) · /clip TEXT (setzen) · /shell BEFEHL · /open PROGRAMM · /url ADRESSE\n"
    "/windows · /active · /focus|/minimize|/maximize|/restore|/close TITEL\n"
    "/movewin X Y TITEL · /resize BREITE HÖHE TITEL · /raw {JSON eines Desktop-Befehls}\n"
    "/screenshot BREITE HÖHE (verkleinert) · /zoom X Y BREITE HÖHE · /monitors · /cursor · /system\n"
    "/mousedown|/mouseup [left|right|middle] · /holdkey KOMBINATION MS · /wait MS\n"
    "/scaled BREITE HÖHE /BEFEHL … (Koordinaten im verkleinerten Bild)\n"
    "/tree [TITEL] (Bedienelemente) · /desktoptree [TIEFE] · /uiclick|/uifocus|/uiselect|/uiscroll ID\n"
    "/uitext ID TEXT (Text in ein Feld setzen)\n"
    "/BEFEHL && /BEFEHL … (nacheinander, bis einer fehlschlägt)";

QString str(const nlohmann::ordered_json& msg, const char* key)
{
    const auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Splits a text into fragments of one word and the white space behind it, as a model streams them.
QStringList fragmentsOf(const QString& text)
{
    QStringList out;
    static const QRegularExpression word(QStringLiteral("\\s*\\S+\\s*"));
    for (auto it = word.globalMatch(text); it.hasNext();)
        out << it.next().captured(0);
    return out;
}

// A UI tree as the chat shows it: what it is of, and one line per element ("e12 push button „Senden“")
// for the first ones, so that an element can be named in the next command.
QString describeTree(const QString& output)
{
    const nlohmann::ordered_json tree = nlohmann::ordered_json::parse(output.toStdString(), nullptr, false);
    if (!tree.is_object() || !tree.contains("elements") || !tree["elements"].is_array())
        return QStringLiteral("„ui_tree“: %1").arg(output);
    const auto& elements = tree["elements"];
    QString head = tree.contains("window")
                       ? QStringLiteral("UI-Baum von „%1“ (%2)")
                             .arg(str(tree["window"], "title"), str(tree["window"], "app"))
                       : QStringLiteral("UI-Baum des Desktops");
    head += QStringLiteral(": %1 Elemente, %2 Bytes JSON").arg(elements.size()).arg(output.toUtf8().size());
    if (tree.value("truncated", false))
        head += QStringLiteral(", gekürzt");
    if (!str(tree, "note").isEmpty())
        head += QStringLiteral(". ") + str(tree, "note");
    constexpr std::size_t kShown = 40;
    QStringList lines{head + QLatin1Char('.')};
    for (std::size_t i = 0; i < elements.size() && i < kShown; ++i) {
        const auto& e = elements[i];
        QString line = str(e, "id") + QLatin1Char(' ') + str(e, "role");
        if (!str(e, "name").isEmpty())
            line += QStringLiteral(" „%1“").arg(str(e, "name"));
        lines << line;
    }
    if (elements.size() > kShown)
        lines << QStringLiteral("… und %1 weitere").arg(elements.size() - kShown);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

DevAgent::DevAgent(QWebSocket* socket, QString apiKey, QString greeting, bool fast, QObject* parent)
    : QObject(parent), m_socket(socket), m_apiKey(std::move(apiKey)), m_greeting(std::move(greeting)),
      m_thinkMs(fast ? 0 : kThinkMs), m_fragmentIntervalMs(fast ? 0 : kFragmentIntervalMs), m_stepTimer(this),
      m_resultTimeout(this)
{
    m_stepTimer.setSingleShot(true);
    m_resultTimeout.setSingleShot(true);
    connect(socket, &QWebSocket::textMessageReceived, this, &DevAgent::onText);
    connect(&m_resultTimeout, &QTimer::timeout, this, [this] {
        m_waitingFor.clear();
        streamAnswer(QStringLiteral("Keine Antwort des Desktop-Clients auf „%1“.").arg(m_waitingAction));
    });
}

void DevAgent::send(const Json& message)
{
    m_socket->sendTextMessage(
        QString::fromStdString(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void DevAgent::sendStatus(const QString& text, bool highlight, bool intermediate)
{
    Json msg{{"type", "status"}, {"message", text.toStdString()}, {"highlight", highlight}};
    if (intermediate)
        msg["intermediate"] = true;
    send(msg);
}

void DevAgent::onText(const QString& text)
{
    const Json msg = Json::parse(text.toStdString(), nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
        send({{"type", "error"}, {"message", "Nachricht ist kein JSON-Objekt"}});
        return;
    }
    if (!m_apiKey.isEmpty() && str(msg, "token") != m_apiKey) {
        send({{"type", "error"}, {"message", "Ungültiger API-Schlüssel"}});
        return;
    }
    const QString type = str(msg, "type");
    if (type == QLatin1String("register")) {
        onRegister(msg);
        if (!m_greeting.isEmpty())
            startRun(m_greeting);
    } else if (type == QLatin1String("task")) {
        startRun(str(msg, "text"));
    } else if (type == QLatin1String("control") && str(msg, "action") == QLatin1String("stop")) {
        stopRun();
    } else if (type == QLatin1String("desktop_result")) {
        onDesktopResult(msg);
    }
}

void DevAgent::onRegister(const Json& msg)
{
    const QString client = str(msg, "client_type");
    const auto platform = msg.find("platform");
    m_platform = platform != msg.end() && platform->is_object() ? *platform : Json();
    // The log line of every registration, the system's facts as the client sent them.
    std::printf("quorax-devserver: angemeldet: %s, platform %s\n", qPrintable(client),
                m_platform.is_object()
                    ? m_platform.dump(-1, ' ', false, Json::error_handler_t::replace).c_str()
                    : "(keine Angaben)");
    std::fflush(stdout);
    QString ready = client;
    if (m_platform.is_object()) {
        const QString name = str(m_platform, "os_name");
        const QString session = str(m_platform, "session");
        const QString shell = str(m_platform, "shell");
        for (const QString& part : {name, session, shell})
            if (!part.isEmpty())
                ready += QStringLiteral(", ") + part;
    }
    sendStatus(QStringLiteral("✓ Entwicklungsserver bereit (%1)").arg(ready), false);
}

void DevAgent::startRun(const QString& task)
{
    if (m_running)
        stopRun();
    m_running = true;
    m_task = task;
    m_runClock.start();
    send({{"type", "agent_event"}, {"event", "started"}});

    if (task.trimmed().startsWith('/')) {
        // "/a && /b": the commands one after another, each once the previous one's result is in.
        m_chain = task.trimmed().split(QStringLiteral(" && "), Qt::SkipEmptyParts);
        m_chainAnswers.clear();
        if (!startDesktopCommand(m_chain.takeFirst().trimmed()))
            return;
        sendStatus(QStringLiteral("⏳ Warte auf den Desktop-Client…"), true);
        return;
    }
    sendStatus(QStringLiteral("⏳ Denke nach…"), true);
    m_stepTimer.disconnect();
    connect(&m_stepTimer, &QTimer::timeout, this, [this] {
        sendStatus(QStringLiteral("Ich antworte mit einem Echo der Nachricht."), true, true);
        streamAnswer(
            QStringLiteral("Du hast geschrieben: „%1“. Ich bin der Entwicklungsserver von Quorax Desktop "
                           "und antworte mit einem Echo. Mit /hilfe zeige ich die Befehle, die den "
                           "Desktop steuern.")
                .arg(m_task));
    });
    m_stepTimer.start(m_thinkMs);
}

void DevAgent::streamAnswer(const QString& answer)
{
    m_fragments = fragmentsOf(answer);
    m_nextFragment = 0;
    m_stepTimer.disconnect();
    connect(&m_stepTimer, &QTimer::timeout, this, &DevAgent::nextFragment);
    m_stepTimer.start(m_fragmentIntervalMs);
}

void DevAgent::nextFragment()
{
    if (!m_running)
        return;
    if (m_nextFragment < m_fragments.size()) {
        sendStatus(m_fragments[m_nextFragment++], true);
        m_stepTimer.start(m_fragmentIntervalMs);
        return;
    }
    finishRun();
}

void DevAgent::finishRun()
{
    const qint64 input = m_task.size() / 4 + 12;
    const qint64 output = m_fragments.size();
    send({{"type", "llm_stats"},
          {"duration_ms", m_runClock.elapsed()},
          {"input_tokens", input},
          {"output_tokens", output},
          {"total_tokens", input + output},
          {"steps", m_task.trimmed().startsWith('/') ? 2 : 1}});
    send({{"type", "agent_event"}, {"event", "finished"}});
    m_running = false;
}

void DevAgent::stopRun()
{
    if (!m_running)
        return;
    m_stepTimer.stop();
    m_resultTimeout.stop();
    m_waitingFor.clear();
    m_chain.clear();
    m_running = false;
    sendStatus(QStringLiteral("⚠ Vom Benutzer abgebrochen"), false);
    send({{"type", "agent_event"}, {"event", "finished"}});
}

bool DevAgent::startDesktopCommand(const QString& fullTask)
{
    // "/scaled W H /command …": the command's coordinates are pixels of a picture scaled to W × H.
    QString task = fullTask;
    qint64 scaleWidth = 0, scaleHeight = 0;
    static const QRegularExpression scaled(QStringLiteral("^/scaled\\s+(\\d+)\\s+(\\d+)\\s+(/.*)$"),
                                           QRegularExpression::CaseInsensitiveOption);
    if (const auto m = scaled.match(task); m.hasMatch()) {
        scaleWidth = m.captured(1).toLongLong();
        scaleHeight = m.captured(2).toLongLong();
        task = m.captured(3);
    }
    const qsizetype space = task.indexOf(' ');
    const QString name = task.mid(1, space < 0 ? -1 : space - 1).toLower();
    const QString rest = space < 0 ? QString() : task.mid(space + 1).trimmed();
    const QStringList args = rest.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    const auto num = [&](int i) { return args.value(i).toDouble(); };
    const auto tail = [&](int from) { return args.mid(from).join(' '); };

    Json cmd;
    const auto action = [&](const char* a) { cmd["action"] = a; };
    if (name == "hilfe" || name == "help") {
        streamAnswer(QString::fromUtf8(kHelp));
        return false;
    } else if (name == "screenshot") {
        action("screenshot");
        if (args.size() >= 2)
            cmd["scale_width"] = args[0].toLongLong(), cmd["scale_height"] = args[1].toLongLong();
    } else if (name == "zoom") {
        action("zoom");
        cmd["x"] = num(0), cmd["y"] = num(1);
        cmd["width"] = args.value(2).toLongLong(), cmd["height"] = args.value(3).toLongLong();
    } else if (name == "monitors") {
        action("list_monitors");
    } else if (name == "cursor") {
        action("cursor_position");
    } else if (name == "system") {
        action("system_info");
    } else if (name == "mousedown" || name == "mouseup") {
        action(name == "mousedown" ? "mouse_down" : "mouse_up");
        if (!args.isEmpty())
            cmd["button"] = args[0].toStdString();
    } else if (name == "holdkey") {
        action("hold_key");
        cmd["key"] = args.mid(0, std::max<qsizetype>(0, args.size() - 1)).join(' ').toStdString();
        cmd["duration_ms"] = args.value(args.size() - 1).toLongLong();
    } else if (name == "wait") {
        action("wait");
        cmd["duration_ms"] = args.value(0).toLongLong();
    } else if (name == "click" || name == "doubleclick" || name == "rightclick" || name == "move") {
        action(name == "click"         ? "click"
               : name == "doubleclick" ? "double_click"
               : name == "rightclick"  ? "right_click"
                                       : "mouse_move");
        cmd["x"] = num(0);
        cmd["y"] = num(1);
        if (name == "click" && args.size() > 2)
            cmd["button"] = args[2].toStdString();
    } else if (name == "drag") {
        action("drag_and_drop");
        cmd["x"] = num(0), cmd["y"] = num(1), cmd["x2"] = num(2), cmd["y2"] = num(3);
    } else if (name == "scroll") {
        action("scroll");
        cmd["direction"] = args.value(0).toStdString();
        if (args.size() > 1)
            cmd["amount"] = args[1].toLongLong();
    } else if (name == "type") {
        action("type_text");
        cmd["text"] = rest.toStdString();
    } else if (name == "key") {
        action("key_press");
        cmd["key"] = rest.toStdString();
    } else if (name == "clip") {
        action(rest.isEmpty() ? "clipboard_get" : "clipboard_set");
        if (!rest.isEmpty())
            cmd["text"] = rest.toStdString();
    } else if (name == "shell") {
        action("shell_exec");
        cmd["cmd"] = rest.toStdString();
    } else if (name == "open") {
        action("open_app");
        cmd["text"] = rest.toStdString();
    } else if (name == "url") {
        action("open_url");
        cmd["url"] = rest.toStdString();
    } else if (name == "windows") {
        action("list_windows");
    } else if (name == "active") {
        action("get_active_window");
    } else if (name == "focus" || name == "minimize" || name == "maximize" || name == "restore" ||
               name == "close") {
        cmd["action"] = (name + "_window").toStdString();
        cmd["text"] = rest.toStdString();
    } else if (name == "movewin") {
        action("move_window");
        cmd["x"] = num(0), cmd["y"] = num(1), cmd["text"] = tail(2).toStdString();
    } else if (name == "resize") {
        action("resize_window");
        cmd["width"] = args.value(0).toLongLong(), cmd["height"] = args.value(1).toLongLong();
        cmd["text"] = tail(2).toStdString();
    } else if (name == "tree") {
        action("ui_tree");
        if (!rest.isEmpty())
            cmd["text"] = rest.toStdString();
    } else if (name == "desktoptree") {
        action("ui_tree");
        cmd["scope"] = "desktop";
        if (!args.isEmpty())
            cmd["depth"] = args[0].toLongLong();
    } else if (name == "uiclick" || name == "uifocus" || name == "uiselect" || name == "uiscroll") {
        action(name == "uiclick"    ? "ui_click"
               : name == "uifocus"  ? "ui_focus"
               : name == "uiselect" ? "ui_select"
                                    : "ui_scroll_into_view");
        cmd["element"] = args.value(0).toStdString();
    } else if (name == "uitext") {
        action("ui_set_text");
        cmd["element"] = args.value(0).toStdString();
        cmd["text"] = rest.section(QRegularExpression(QStringLiteral("\\s+")), 1).toStdString();
    } else if (name == "raw") {
        cmd = Json::parse(rest.toStdString(), nullptr, false);
        if (cmd.is_discarded() || !cmd.is_object()) {
            streamAnswer(QStringLiteral("/raw erwartet ein JSON-Objekt."));
            return false;
        }
    } else {
        streamAnswer(QStringLiteral("Unbekannter Befehl /%1. Mit /hilfe zeige ich alle Befehle.").arg(name));
        return false;
    }

    if (scaleWidth > 0 && scaleHeight > 0)
        cmd["scale_width"] = scaleWidth, cmd["scale_height"] = scaleHeight;
    m_waitingFor = QStringLiteral("dev-%1").arg(m_nextRequest++);
    m_waitingAction = str(cmd, "action");
    cmd["type"] = "desktop_command";
    cmd["request_id"] = m_waitingFor.toStdString();
    send(cmd);
    m_resultTimeout.start(kResultTimeoutMs);
    return true;
}

void DevAgent::onDesktopResult(const Json& msg)
{
    if (m_waitingFor.isEmpty() || str(msg, "request_id") != m_waitingFor)
        return;
    m_waitingFor.clear();
    m_resultTimeout.stop();
    const QString action = str(msg, "action");
    const QString error = str(msg, "error");
    const QString data = str(msg, "data");
    const qint64 exitCode =
        msg.value("exit_code", Json(0)).is_number_integer() ? msg["exit_code"].get<qint64>() : 0;
    QString answer;
    if (!error.isEmpty()) {
        answer = QStringLiteral("„%1“ ist fehlgeschlagen: %2").arg(action, error);
    } else if (!data.isEmpty()) {
        const QByteArray png = QByteArray::fromBase64(data.left(64).toLatin1());
        const auto be32 = [&](int at) {
            return png.size() >= at + 4
                       ? (quint32(uchar(png[at])) << 24) | (quint32(uchar(png[at + 1])) << 16) |
                             (quint32(uchar(png[at + 2])) << 8) | quint32(uchar(png[at + 3]))
                       : 0u;
        };
        answer = QStringLiteral("Screenshot erhalten: %1 × %2 Pixel, %3 KB Base64.")
                     .arg(be32(16))
                     .arg(be32(20))
                     .arg(data.size() / 1024);
        if (!str(msg, "output").isEmpty())
            answer += QStringLiteral(" %1").arg(str(msg, "output"));
    } else if (action == QLatin1String("ui_tree")) {
        answer = describeTree(str(msg, "output"));
    } else {
        answer = QStringLiteral("„%1“: %2").arg(action, str(msg, "output"));
    }
    if (action == QLatin1String("shell_exec"))
        answer += QStringLiteral(" (Exit-Code %1)").arg(exitCode);
    if (action == QLatin1String("system_info") && error.isEmpty() && m_platform.is_object())
        answer += Json::parse(str(msg, "output").toStdString(), nullptr, false) == m_platform
                      ? QStringLiteral(" (wie bei der Anmeldung)")
                      : QStringLiteral(" (anders als bei der Anmeldung)");
    m_chainAnswers << answer;
    if (error.isEmpty() && !m_chain.isEmpty()) {
        const QString next = m_chain.takeFirst().trimmed();
        if (next.startsWith('/') && startDesktopCommand(next))
            return;
        if (!next.startsWith('/')) {
            m_chain.clear();
            streamAnswer(QStringLiteral("„%1“ ist kein Befehl.").arg(next));
        }
        return; // startDesktopCommand has answered itself
    }
    m_chain.clear();
    streamAnswer(m_chainAnswers.join(QStringLiteral(" · ")));
}

} // namespace quorax::devserver
