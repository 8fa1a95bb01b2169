#include "ui/question_window.h"

#include "ui/chat_buttons.h"
#include "ui/theme.h"
#include "ui/widget_helpers.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quorax {
namespace {

QPushButton* answerButton(const QString& label, const QString& name, Importance importance)
{
    // Tab reaches it, with a ring around it; Enter and Space press the one that has the focus.
    QPushButton* b = chatButton(label, QIcon(), importance);
    b->setAccessibleName(name);
    b->setAutoDefault(true);
    return b;
}

} // namespace

QuestionWindow::QuestionWindow(const DesktopQuestion& question, std::function<void(QuestionAnswer)> answered,
                               QWidget* parent)
    : QWidget(parent,
              Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_question(question), m_answered(std::move(answered))
{
    setWindowTitle(QString::fromUtf8(kTitle));
    setAttribute(Qt::WA_DeleteOnClose);
    // The agent's question must not take the keys the user is typing elsewhere.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, toQColor(colorSurface));
    pal.setColor(QPalette::WindowText, toQColor(colorText));
    setPalette(pal);

    const int padding = themeSize("padding");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(3 * padding, 3 * padding, 3 * padding, 3 * padding);
    v->setSpacing(2 * padding);

    m_text = new QLabel(toQString(question.Text));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont f = m_text->font();
    f.setPixelSize(sizeTitleText);
    m_text->setFont(f);
    m_text->setPalette(pal);
    m_text->setAccessibleName(QStringLiteral("Frage"));
    v->addWidget(m_text);

    m_remaining = mutedLabel(QString(), sizeHeaderConnText);
    m_remaining->setAccessibleName(QStringLiteral("Verbleibende Zeit"));
    v->addWidget(m_remaining);
    m_behind = mutedLabel(QString(), sizeHeaderConnText);
    m_behind->hide();
    v->addWidget(m_behind);

    m_allow = answerButton(QStringLiteral("&Erlauben"), QStringLiteral("Erlauben"), Importance::High);
    m_allowSession = answerButton(QStringLiteral("&Immer erlauben (diese Sitzung)"),
                                  QStringLiteral("Immer erlauben (diese Sitzung)"), Importance::Medium);
    m_allowSession->setToolTip(QStringLiteral("Befehle dieser Art bis zum Ende des Programms ohne Nachfrage "
                                              "ausführen (%1)")
                                   .arg(toQString(std::string(ruleKindName(question.Kind)))));
    m_refuse = answerButton(QStringLiteral("&Ablehnen"), QStringLiteral("Ablehnen"), Importance::Medium);
    connect(m_allow, &QPushButton::clicked, this, [this] { answer(QuestionAnswer::Allow); });
    connect(m_allowSession, &QPushButton::clicked, this, [this] { answer(QuestionAnswer::AllowSession); });
    connect(m_refuse, &QPushButton::clicked, this, [this] { answer(QuestionAnswer::Refuse); });
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(padding);
    buttons->addWidget(m_allow);
    buttons->addWidget(m_allowSession);
    buttons->addStretch(1);
    buttons->addWidget(m_refuse);
    v->addLayout(buttons);
    // Enter, once the window has the focus, refuses: the safe answer is the one at hand.
    m_refuse->setDefault(true);
    setTabOrder(m_allow, m_allowSession);
    setTabOrder(m_allowSession, m_refuse);
    m_refuse->setFocus(Qt::OtherFocusReason);

    m_tick = new QTimer(this);
    m_tick->setInterval(250);
    connect(m_tick, &QTimer::timeout, this, [this] { updateRemaining(); });
    m_tick->start();
    updateRemaining();

    setMinimumWidth(420);
    setMaximumWidth(640);
    adjustSize();
    // Top right of the screen, where it covers the least of what the agent works on.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.right() - width() - 4 * padding, area.top() + 4 * padding);
    }
}

void QuestionWindow::setWaitingBehind(int count)
{
    m_behind->setVisible(count > 0);
    m_behind->setText(count == 1 ? QStringLiteral("Danach wartet noch eine Frage.")
                                 : QStringLiteral("Danach warten noch %1 Fragen.").arg(count));
}

void QuestionWindow::withdraw()
{
    m_done = true;
    close();
}

QString QuestionWindow::text() const
{
    return m_text->text();
}

QString QuestionWindow::remainingText() const
{
    return m_remaining->text();
}

void QuestionWindow::answer(QuestionAnswer a)
{
    deliver(a);
    close();
}

void QuestionWindow::deliver(QuestionAnswer a)
{
    if (m_done)
        return;
    m_done = true;
    m_tick->stop();
    if (m_answered)
        m_answered(a);
}

void QuestionWindow::updateRemaining()
{
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(m_question.Deadline - std::chrono::steady_clock::now());
    const qint64 seconds = std::max<qint64>(0, left.count());
    m_remaining->setText(seconds == 1
                             ? QStringLiteral("Ohne Antwort wird in 1 Sekunde abgelehnt.")
                             : QStringLiteral("Ohne Antwort wird in %1 Sekunden abgelehnt.").arg(seconds));
}

void QuestionWindow::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Escape) {
        answer(QuestionAnswer::Refuse);
        return;
    }
    QWidget::keyPressEvent(e);
}

void QuestionWindow::closeEvent(QCloseEvent* e)
{
    // Closed by the user: a refusal.
    deliver(QuestionAnswer::Refuse);
    e->accept();
}

} // namespace quorax
