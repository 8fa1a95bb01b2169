#include "app/chat_window.h"

#include "ui/chat_widget.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace quorax {

ChatWindow::ChatWindow(ChatWidget* chat, std::function<void(QPoint, bool, QSize)> onClose)
    : QWidget(nullptr), m_chat(chat), m_onClose(std::move(onClose)), m_confirm(this)
{
    setWindowTitle(QString::fromUtf8(kTitle));
    setWindowIcon(QIcon(QStringLiteral(":/quorax_icon.png")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(chat);
    chat->show();

    m_confirm.setTimerType(Qt::PreciseTimer);
    connect(&m_confirm, &QTimer::timeout, this, [this] {
        if (frameGeometry().topLeft() == m_target) {
            if (++m_confirmations >= 3) {
                m_confirm.stop();
                return;
            }
        } else {
            m_confirmations = 0;
        }
        if (QDateTime::currentMSecsSinceEpoch() >= m_deadline) {
            m_confirm.stop();
            return;
        }
        move(m_target);
    });
}

ChatWindow::~ChatWindow()
{
    // The chat widget outlives its window.
    if (m_chat && m_chat->parent() == this)
        m_chat->setParent(nullptr);
}

void ChatWindow::SetChatWindowPos(int x, int y)
{
    if (x == 0 && y == 0)
        return;
    m_target = QGuiApplication::screenAt(QPoint(x, y)) ? QPoint(x, y) : QPoint(0, 0);
    m_confirmations = 0;
    m_deadline = QDateTime::currentMSecsSinceEpoch() + 2500;
    move(m_target);
    m_confirm.start(150);
}

void ChatWindow::closeEvent(QCloseEvent* e)
{
    e->ignore();
    const QPoint pos = outerTopLeft();
    const QSize sz = size();
    hide();
    if (m_onClose)
        m_onClose(pos, true, sz);
}

} // namespace quorax
