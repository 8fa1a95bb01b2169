#include "ui/chat_rows.h"

#include "ui/agent_badge.h"
#include "ui/controls.h"
#include "ui/date_text.h"
#include "ui/message_bubble.h"
#include "ui/theme.h"
#include "ui/widget_helpers.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace quorax {
namespace {

constexpr int kPadding = 6; // theme "padding"

QWidget* buildStatusRow(const std::string& text)
{
    auto* row = new QWidget;
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* label = mutedLabel(toQString(text), 11);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    v->addWidget(gap(1, 4));
    v->addWidget(label);
    v->addWidget(gap(1, 4));
    return row;
}

} // namespace

QWidget* buildMessageRow(const ChatMessage& msg, const MessageRowActions& actions)
{
    if (msg.Role == kRoleStatus)
        return buildStatusRow(msg.Text);

    auto* row = new QWidget;
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    QWidget* box = nullptr;
    if (actions.selectionBox)
        box = fixedCell(new SelCheckbox(actions.ticked, actions.onTick), 28, 28);
    auto* stamp = mutedLabel(clockTime(msg.Time), 10);
    const bool user = msg.Role == kRoleUser;
    auto* bubble =
        new MessageBubble(toQString(msg.Text), user ? colorUserBubble : Rgba{255, 255, 255, 56}, !user);
    auto* tappable = new TappableBubble(bubble, actions.onTap, actions.onRight);

    auto* timeLine = new QHBoxLayout;
    auto* bubbleLine = new QHBoxLayout;
    bubbleLine->setSpacing(0);
    if (user) {
        timeLine->addStretch(1);
        timeLine->addWidget(stamp);
        if (box)
            bubbleLine->addWidget(box, 0, Qt::AlignVCenter);
        bubbleLine->addStretch(1);
        bubbleLine->addWidget(tappable);
    } else {
        timeLine->addWidget(gap(40, 1));
        timeLine->addWidget(stamp);
        timeLine->addStretch(1);
        if (box)
            bubbleLine->addWidget(box, 0, Qt::AlignVCenter);
        bubbleLine->addWidget(new AgentBadge, 0, Qt::AlignTop);
        bubbleLine->addWidget(gap(8, 1));
        bubbleLine->addWidget(tappable, 1);
        bubbleLine->addWidget(gap(60, 1));
    }
    v->addWidget(gap(1, 8));
    v->addLayout(timeLine);
    v->addWidget(gap(1, 2));
    v->addLayout(bubbleLine);
    return row;
}

QWidget* buildDateSeparator(MessageTime time)
{
    auto* row = new QWidget;
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(0, 4, 0, 4);
    auto* h = new QHBoxLayout;
    const auto line = [] {
        auto* l = new QFrame;
        l->setFixedHeight(1);
        l->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 20);"));
        return l;
    };
    auto* label = mutedLabel(germanDate(time), 13);
    label->setAlignment(Qt::AlignCenter);
    h->addWidget(line(), 1);
    h->addWidget(label);
    h->addWidget(line(), 1);
    v->addLayout(h);
    return row;
}

QWidget* buildDebugRow(const std::string& text)
{
    auto* label = mutedLabel(QStringLiteral("🔍 ") + toQString(text), 13);
    label->setWordWrap(true);
    auto* inset = new QWidget;
    auto* l = new QVBoxLayout(inset);
    l->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    l->addWidget(label);
    return inset;
}

QWidget* buildStatsRow(const std::string& text)
{
    auto* label = mutedLabel(toQString(text), 13);
    QFont f = label->font();
    f.setItalic(true);
    label->setFont(f);
    label->setWordWrap(true);
    return label;
}

} // namespace quorax
