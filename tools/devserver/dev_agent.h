#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <map>

class QWebSocket;

namespace quorax::devserver {

// The scripted agent behind one client connection: checks the token of every message, answers a task
// with a streamed run, turns slash commands into desktop commands and reports their results.
class DevAgent : public QObject
{
public:
    // greeting: when not empty, a task the agent answers as soon as the client registers, as if the
    // client had sent it (for demonstrations and screenshots of a streamed answer). fast: answers
    // without the thinking pause and streams the fragments back to back (for long runs).
    DevAgent(QWebSocket* socket, QString apiKey, QString greeting = {}, bool fast = false,
             QObject* parent = nullptr);

private:
    using Json = nlohmann::ordered_json;

    void onText(const QString& text);
    void onRegister(const Json& msg);
    void send(const Json& message);
    void sendStatus(const QString& text, bool highlight, bool intermediate = false);

    void startRun(const QString& task);
    void streamAnswer(const QString& answer);
    void nextFragment();
    void finishRun();
    void stopRun();

    bool startDesktopCommand(const QString& task);
    void onDesktopResult(const Json& msg);

    QWebSocket* m_socket;
    QString m_apiKey;
    QString m_greeting;
    int m_thinkMs;
    int m_fragmentIntervalMs;
    // The "platform" object of the client's register message; null when it sent none.
    Json m_platform;

    bool m_running = false;
    QElapsedTimer m_runClock;
    QString m_task;
    QStringList m_fragments;
    int m_nextFragment = 0;
    QTimer m_stepTimer;
    QTimer m_resultTimeout;
    int m_nextRequest = 1;
    QString m_waitingFor; // request id of the desktop command under way
    QString m_waitingAction;
    QStringList m_chain;        // the commands of "/a && /b" still to run
    QStringList m_chainAnswers; // the results of those that ran
};

} // namespace quorax::devserver
