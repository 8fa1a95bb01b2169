#include "ui/chat_header.h"

#include "ui/chat_buttons.h"
#include "ui/controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>

namespace quorax {

ChatHeader::ChatHeader(QWidget* dot, QLabel* connLabel, Actions actions)
    : GradientPanel(colorHeaderTop, colorHeaderBottom, false)
{
    const int padding = themeSize("padding");
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(padding, padding, padding, padding + sizeLine);

    m_normal = new QWidget;
    auto* n = new QHBoxLayout(m_normal);
    n->setContentsMargins(padding, 0, 0, 0);
    n->setSpacing(padding);
    n->addWidget(dot, 0, Qt::AlignVCenter);
    auto* title = new QLabel(QStringLiteral("Quorax"));
    QPalette white = title->palette();
    white.setColor(QPalette::WindowText, toQColor(colorText));
    title->setPalette(white);
    QFont tf = title->font();
    tf.setPixelSize(sizeTitleText);
    tf.setBold(true);
    title->setFont(tf);
    n->addWidget(title);
    QFont cf = connLabel->font();
    cf.setPixelSize(sizeHeaderConnText);
    connLabel->setFont(cf);
    n->addWidget(connLabel);
    n->addStretch(1);
    n->addWidget(new IconBtn(themeIcon("delete"), QStringLiteral("Nachrichten löschen"),
                             std::move(actions.enterSelection)));
    n->addWidget(
        new IconBtn(themeIcon("activity"), QStringLiteral("Aktivitäten"), std::move(actions.openActivity)));
    n->addWidget(
        new IconBtn(themeIcon("settings"), QStringLiteral("Einstellungen"), std::move(actions.openSettings)));

    m_selection = new QWidget;
    auto* s = new QHBoxLayout(m_selection);
    s->setContentsMargins(0, 0, 0, 0);
    s->setSpacing(padding);
    s->addWidget(new IconBtn(themeIcon("cancel"), QStringLiteral("Auswahl beenden"),
                             std::move(actions.cancelSelection)));
    m_selCountLbl = new QLabel(QStringLiteral("0 ausgewählt"));
    m_selCountLbl->setPalette(white);
    QFont sf = m_selCountLbl->font();
    sf.setPixelSize(sizeSelCountText);
    sf.setBold(true);
    m_selCountLbl->setFont(sf);
    m_selCountLbl->setAlignment(Qt::AlignCenter);
    s->addWidget(m_selCountLbl, 1);
    auto* all = chatButton(QStringLiteral("Alle"), QIcon(), Importance::Low);
    QObject::connect(all, &QPushButton::clicked, this, [selectAll = std::move(actions.selectAll)] {
        if (selectAll)
            selectAll();
    });
    s->addWidget(all);
    s->addWidget(new IconBtn(themeIcon("delete"), QStringLiteral("Ausgewählte Nachrichten löschen"),
                             std::move(actions.deleteSelected)));

    m_stack->addWidget(m_normal);
    m_stack->addWidget(m_selection);
    m_stack->setCurrentWidget(m_normal);
}

void ChatHeader::showSelection(bool on)
{
    m_stack->setCurrentWidget(on ? m_selection : m_normal);
}

bool ChatHeader::selectionShown() const
{
    return m_stack->currentWidget() == m_selection;
}

} // namespace quorax
