#pragma once

#include <QPoint>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace quorax {

class ChatWidget;

// The chat window "Quorax – Chat": the chat widget as its content; closing it saves its placement
// and hides it.
class ChatWindow : public QWidget
{
public:
    static constexpr const char* kTitle = "Quorax – Chat";

    // onClose(x, y, found, width, height) saves the placement; it runs once the window has hidden.
    ChatWindow(ChatWidget* chat, std::function<void(QPoint, bool, QSize)> onClose);
    ~ChatWindow() override;

    // SetChatWindowPos: moves the window to (x, y), or to (0, 0) when no screen holds that point, and
    // repeats the move until the position has held three times in a row (at most 2.5 s).
    void SetChatWindowPos(int x, int y);
    // GetChatWindowRect: the outer top-left corner.
    QPoint outerTopLeft() const { return frameGeometry().topLeft(); }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    ChatWidget* m_chat;
    std::function<void(QPoint, bool, QSize)> m_onClose;
    QTimer m_confirm;
    QPoint m_target;
    int m_confirmations = 0;
    qint64 m_deadline = 0;
};

} // namespace quorax
