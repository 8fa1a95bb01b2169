#include "ui/chat_rows.h"

#include "ui/agent_badge.h"
#include "ui/controls.h"
#include "ui/date_text.h"
#include "ui/gradient_panel.h"
#include "ui/message_bubble.h"
#include "ui/theme.h"
#include "ui/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace quorax {
namespace {

QWidget* buildStatusRow(const std::string& text)
{
    auto* row = new QWidget;
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* label = mutedWrappingLabel(toQString(text), sizeStatusText);
    label->setAlignment(Qt::AlignCenter);
    v->addWidget(gap(1, sizeStatusGap));
    v->addWidget(label);
    v->addWidget(gap(1, sizeStatusGap));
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
        box = fixedCell(new SelCheckbox(actions.ticked, actions.onTick), sizeSelCell, sizeSelCell);
    auto* stamp = mutedLabel(clockTime(msg.Time), sizeTimeText);
    const bool user = msg.Role == kRoleUser;
    auto* bubble = user
                       ? new MessageBubble(toQString(msg.Text), colorUserBubble,
                                           MessageBubble::Blend::Premultiplied, MessageBubble::Width::FitText)
                       : new MessageBubble(toQString(msg.Text), colorAgentBubble, MessageBubble::Blend::Veil,
                                           MessageBubble::Width::Fill);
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
        timeLine->addWidget(gap(sizeStampIndent, 1));
        timeLine->addWidget(stamp);
        timeLine->addStretch(1);
        if (box)
            bubbleLine->addWidget(box, 0, Qt::AlignVCenter);
        bubbleLine->addWidget(new AgentBadge, 0, Qt::AlignTop);
        bubbleLine->addWidget(gap(sizeBadgeGap, 1));
        bubbleLine->addWidget(tappable, 1);
        bubbleLine->addWidget(gap(sizeAgentRightMargin, 1));
    }
    v->addWidget(gap(1, sizeMessageGap));
    v->addLayout(timeLine);
    v->addWidget(gap(1, sizeStampGap));
    v->addLayout(bubbleLine);
    return row;
}

QWidget* buildDateSeparator(MessageTime time)
{
    auto* row = new QWidget;
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(0, sizeSeparatorGap, 0, sizeSeparatorGap);
    auto* h = new QHBoxLayout;
    const auto line = [] { return new LineWidget(QuoraxTheme::Color(QStringLiteral("separator"))); };
    auto* label = mutedLabel(germanDate(time), themeSize("text"));
    label->setAlignment(Qt::AlignCenter);
    h->addWidget(line(), 1);
    h->addWidget(label);
    h->addWidget(line(), 1);
    v->addLayout(h);
    return row;
}

QWidget* buildDebugRow(const std::string& text)
{
    auto* label = mutedWrappingLabel(QStringLiteral("🔍 ") + toQString(text), themeSize("text"));
    auto* inset = new QWidget;
    auto* l = new QVBoxLayout(inset);
    const int padding = themeSize("padding");
    l->setContentsMargins(padding, padding, padding, padding);
    l->addWidget(label);
    return inset;
}

QWidget* buildStatsRow(const std::string& text)
{
    auto* label = mutedWrappingLabel(toQString(text), themeSize("text"));
    QFont f = label->font();
    f.setItalic(true);
    label->setFont(f);
    return label;
}

} // namespace quorax
