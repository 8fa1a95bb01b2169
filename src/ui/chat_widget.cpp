#include "ui/chat_widget.h"

#include "core/gui_thread.h"
#include "ui/chat_background.h"
#include "ui/chat_buttons.h"
#include "ui/chat_header.h"
#include "ui/chat_rows.h"
#include "ui/connection_dot.h"
#include "ui/controls.h"
#include "ui/helmet_overlay.h"
#include "ui/message_area.h"
#include "ui/theme.h"
#include "ui/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace quorax {
namespace {

// An icon button's name for screen readers, also shown as its tool tip.
void nameButton(QPushButton* b, const QString& name)
{
    b->setAccessibleName(name);
    b->setToolTip(name);
}

} // namespace

ChatWidget::ChatWidget(std::filesystem::path historyFile, QWidget* parent)
    : QWidget(parent), m_conv(std::move(historyFile))
{
    initResources();
    const int padding = themeSize("padding");
    m_msgBox = new QWidget;
    m_msgBox->setAutoFillBackground(false);
    m_msgLayout = new QVBoxLayout(m_msgBox);
    m_msgLayout->setContentsMargins(padding, padding, padding, padding);
    m_msgLayout->setSpacing(padding);
    m_msgLayout->addStretch(1);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidget(m_msgBox);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setVerticalScrollBar(new ThemedScrollBar);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);
    m_msgBox->setAutoFillBackground(false); // setWidget() turned it on; the background shows through

    m_input = new SendEntry(this);
    m_input->OnSend = [this] { submit(); };
    m_sendBtn = chatButton(QStringLiteral("➤"), QIcon(), Importance::High);
    nameButton(m_sendBtn, QStringLiteral("Senden"));
    connect(m_sendBtn, &QPushButton::clicked, this, [this] { submit(); });
    m_micBtn = chatButton(QString(), themeIcon("mic"), Importance::Medium);
    nameButton(m_micBtn, QStringLiteral("Diktieren"));
    connect(m_micBtn, &QPushButton::clicked, this, [this] {
        if (OnMicButton)
            OnMicButton();
    });
    m_ttsStopBtn = chatButton(QString(), themeIcon("mediaStop"), Importance::Danger);
    nameButton(m_ttsStopBtn, QStringLiteral("Vorlesen stoppen"));
    m_ttsStopBtn->hide();
    connect(m_ttsStopBtn, &QPushButton::clicked, this, [this] {
        if (OnTTSStop)
            OnTTSStop();
    });
    m_stopAgentBtn = chatButton(QStringLiteral("Abbrechen"), themeIcon("cancel"), Importance::Danger);
    m_stopAgentBtn->hide();
    connect(m_stopAgentBtn, &QPushButton::clicked, this, [this] {
        if (OnStopAgent)
            OnStopAgent();
    });
    m_statusLbl = mutedWrappingLabel(QString(), sizeStatusText, this);
    m_statusLbl->setAlignment(Qt::AlignCenter);
    m_connDot = new ConnectionDot;
    m_connDot->setParent(this);
    m_connLabel = mutedLabel(QStringLiteral("getrennt"), sizeStatusText, this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    for (QWidget* w : std::initializer_list<QWidget*>{m_scroll, m_input, m_sendBtn, m_micBtn, m_ttsStopBtn,
                                                      m_stopAgentBtn, m_statusLbl, m_connDot, m_connLabel})
        w->hide();

    // Posted calls run in the order they were posted, and the conversation reports one change at a
    // time in the order of the changes: the view applies them in that order.
    m_conv.setObserver([this](const ConversationChange& change) {
        postToThreadOf(this, [this, change] { apply(change); });
    });
}

ChatWidget::~ChatWidget()
{
    m_conv.setObserver(nullptr);
    m_conv.flushHistory(); // also waits for a report still under way
}

void ChatWidget::AddMessage(const std::string& role, const std::string& text)
{
    m_conv.AddMessage(role, text);
}

void ChatWidget::AppendToLast(const std::string& chunk)
{
    m_conv.AppendToLast(chunk);
}

void ChatWidget::AddDebugMessage(const std::string& text)
{
    m_conv.AddDebugMessage(text);
}

void ChatWidget::AddStatsMessage(const std::string& text)
{
    m_conv.AddStatsMessage(text);
}

void ChatWidget::LoadHistory()
{
    m_conv.LoadHistory();
}

void ChatWidget::apply(const ConversationChange& change)
{
    using Kind = ConversationChange::Kind;
    switch (change.kind) {
    case Kind::Added: {
        const ChatMessage& msg = change.message;
        if (change.startsNewDay)
            appendRow(Row{RowKind::Date, buildDateSeparator(msg.Time), {}, {}, msg.Time});
        appendRow(Row{RowKind::Message, buildRowAt(msg.Role, msg.Text, msg.Time, -1), msg.Role, msg.Text,
                      msg.Time});
        scrollToBottom();
        break;
    }
    case Kind::LastChanged:
        replaceLastMessageRow(change.message);
        scrollToBottom();
        break;
    case Kind::Loaded:
        rebuildFrom(change.messages);
        scrollToBottom();
        break;
    case Kind::Deleted:
        rebuildFrom(change.messages);
        break;
    case Kind::Debug:
        appendRow(Row{RowKind::Debug, buildDebugRow(change.text), {}, change.text, {}});
        scrollToBottom();
        break;
    case Kind::Stats:
        appendRow(Row{RowKind::Stats, buildStatsRow(change.text), {}, change.text, {}});
        scrollToBottom();
        break;
    case Kind::Trimmed:
        dropOldestMessages(change.count);
        break;
    }
}

void ChatWidget::dropOldestMessages(std::size_t count)
{
    // The rows up to the first message that stays: the messages let go and the date, debug and
    // statistics rows among them.
    std::size_t end = 0, messages = 0;
    for (; end < m_rows.size(); ++end) {
        if (m_rows[end].kind == RowKind::Message && messages++ == count)
            break;
    }
    for (std::size_t i = 0; i < end; ++i) {
        m_rows[i].widget->hide();
        m_rows[i].widget->deleteLater();
    }
    m_rows.erase(m_rows.begin(), m_rows.begin() + static_cast<std::ptrdiff_t>(end));
    // The first message left starts with its date.
    if (!m_rows.empty() && m_rows.front().kind == RowKind::Message) {
        const MessageTime time = m_rows.front().time;
        Row date{RowKind::Date, buildDateSeparator(time), {}, {}, time};
        m_msgLayout->insertWidget(0, date.widget);
        m_rows.insert(m_rows.begin(), std::move(date));
    }
}

void ChatWidget::submit()
{
    const QString text = m_input->text();
    if (text.isEmpty())
        return;
    m_input->setText(QString());
    // Sent with the button (also from the keyboard): the next message is typed at once.
    m_input->setFocus();
    if (OnSend)
        OnSend(text.toStdString());
}

void ChatWidget::SetInput(const std::string& text)
{
    m_input->setText(toQString(text));
    QTextCursor c = m_input->textCursor();
    c.movePosition(QTextCursor::Start);
    m_input->setTextCursor(c);
}

void ChatWidget::SetInputEnabled(bool enabled)
{
    m_input->setEnabled(enabled);
    m_sendBtn->setEnabled(enabled);
    // Disabling the field passed the focus on to a button of the chat; typing resumes in the field
    // (also once the window is activated later).
    QWidget* focus = window()->focusWidget();
    if (enabled && (!focus || focus == this || isAncestorOf(focus)))
        m_input->setFocus();
}

void ChatWidget::SetMicActive(bool active)
{
    m_micActive = active;
    m_micBtn->setIcon(themeIcon(active ? "micActive" : "mic"));
    nameButton(m_micBtn, active ? QStringLiteral("Diktat beenden") : QStringLiteral("Diktieren"));
    applyImportance(m_micBtn, active ? Importance::Danger : Importance::Medium);
}

void ChatWidget::SetStatus(const std::string& text)
{
    m_statusLbl->setText(toQString(text));
}

QString ChatWidget::statusText() const
{
    return m_statusLbl->text();
}

void ChatWidget::SetConnectionState(ConnectionState state)
{
    Rgba color = colorOffline;
    QString word = QStringLiteral("getrennt");
    if (state == ConnectionState::Connected) {
        color = colorOnline;
        word = QStringLiteral("verbunden");
    } else if (state == ConnectionState::Connecting) {
        color = colorConnecting;
        word = QStringLiteral("verbinde…");
    }
    m_connDot->setColor(color);
    m_connLabel->setText(word);
}

void ChatWidget::SetAgentRunning(bool running)
{
    m_agentRunning = running;
    applyAgentAndSpeechButtons();
}

void ChatWidget::SetTTSSpeaking(bool speaking)
{
    m_ttsSpeaking = speaking;
    applyAgentAndSpeechButtons();
}

void ChatWidget::applyAgentAndSpeechButtons()
{
    if (!m_content)
        return;
    m_stopAgentBtn->setVisible(m_agentRunning);
    m_ttsStopBtn->setVisible(m_ttsSpeaking);
}

void ChatWidget::SetAvatarVisible(bool visible)
{
    m_avatarVisible = visible;
    if (m_helmet)
        m_helmet->setVisible(visible);
}

int ChatWidget::lookup(const std::string& role, MessageTime time) const
{
    return m_conv.lookup(role, time);
}

std::vector<ChatMessage> ChatWidget::messages() const
{
    return m_conv.messages();
}

void ChatWidget::flushHistory()
{
    m_conv.flushHistory();
}

void ChatWidget::enterSelectionMode(int index)
{
    m_conv.enterSelectionMode(index);
    if (m_header)
        m_header->showSelection(true);
    updateSelCount();
    rebuildAll();
}

void ChatWidget::exitSelectionMode()
{
    m_conv.exitSelectionMode();
    if (m_header)
        m_header->showSelection(false);
    rebuildAll();
}

void ChatWidget::toggleSelection(int index)
{
    m_conv.toggleSelection(index);
    updateSelCount();
    rebuildAll();
}

void ChatWidget::setSelected(int index, bool selected)
{
    if (index < 0)
        return;
    m_conv.setSelected(index, selected);
    updateSelCount();
}

void ChatWidget::updateSelCount()
{
    const std::size_t n = m_conv.selectedCount();
    if (m_header)
        m_header->selCountLabel()->setText(n == 0 ? QStringLiteral("Tippe zum Auswählen")
                                                  : QStringLiteral("%1 ausgewählt").arg(n));
}

void ChatWidget::selectAll()
{
    m_conv.selectAll();
    updateSelCount();
    rebuildAll();
}

void ChatWidget::deleteSelected()
{
    if (!m_conv.deleteSelected())
        return;
    // The conversation has ended selection; the rows are rebuilt with the reported deletion.
    if (m_header)
        m_header->showSelection(false);
}

void ChatWidget::appendRow(Row row)
{
    m_msgLayout->insertWidget(m_msgLayout->count() - 1, row.widget);
    m_rows.push_back(std::move(row));
}

void ChatWidget::replaceLastMessageRow(const ChatMessage& msg)
{
    // The row of the last message, also when debug or statistics rows were added after it.
    for (auto it = m_rows.rbegin(); it != m_rows.rend(); ++it) {
        if (it->kind != RowKind::Message)
            continue;
        QWidget* fresh = buildRowAt(msg.Role, msg.Text, msg.Time, -1);
        const int at = m_msgLayout->indexOf(it->widget);
        m_msgLayout->insertWidget(at, fresh);
        it->widget->hide();
        it->widget->deleteLater();
        it->widget = fresh;
        it->role = msg.Role;
        it->text = msg.Text;
        it->time = msg.Time;
        return;
    }
}

void ChatWidget::clearRows()
{
    for (Row& row : m_rows) {
        row.widget->hide();
        row.widget->deleteLater();
    }
    m_rows.clear();
}

void ChatWidget::rebuildAll()
{
    std::vector<ChatMessage> shown;
    for (const Row& r : m_rows) {
        if (r.kind == RowKind::Message)
            shown.push_back(ChatMessage{r.role, r.text, r.time});
    }
    rebuildFrom(shown);
}

void ChatWidget::rebuildFrom(const std::vector<ChatMessage>& messages)
{
    clearRows();
    std::optional<MessageTime> lastSeparator;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const ChatMessage& m = messages[i];
        if (!lastSeparator || !sameDay(*lastSeparator, m.Time)) {
            appendRow(Row{RowKind::Date, buildDateSeparator(m.Time), {}, {}, m.Time});
            lastSeparator = m.Time;
        }
        appendRow(Row{RowKind::Message, buildRowAt(m.Role, m.Text, m.Time, static_cast<int>(i)), m.Role,
                      m.Text, m.Time});
    }
}

void ChatWidget::ScrollToBottomNow()
{
    m_scroll->verticalScrollBar()->setValue(m_scroll->verticalScrollBar()->maximum());
}

void ChatWidget::scrollToBottom()
{
    const auto toEnd = [scroll = QPointer<QScrollArea>(m_scroll)] {
        if (scroll)
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    };
    QTimer::singleShot(80, this, toEnd);
    QTimer::singleShot(230, this, toEnd);
}

QWidget* ChatWidget::buildRowAt(const std::string& role, const std::string& text, MessageTime time, int index)
{
    MessageRowActions actions;
    actions.onRight = [this, role, time] {
        const int i = lookup(role, time);
        if (i >= 0)
            enterSelectionMode(i);
    };
    if (m_conv.selectionMode()) {
        actions.selectionBox = true;
        actions.ticked = index >= 0 && m_conv.isSelected(index);
        actions.onTap = [this, role, time] {
            const int i = lookup(role, time);
            if (i >= 0)
                toggleSelection(i);
        };
        actions.onTick = [this, role, time](bool on) { setSelected(lookup(role, time), on); };
    }
    return buildMessageRow(ChatMessage{role, text, time}, actions);
}

void ChatWidget::Layout(const Config& cfg)
{
    // The long-lived controls leave the old content before it goes.
    for (QWidget* w : std::initializer_list<QWidget*>{m_scroll, m_input, m_sendBtn, m_micBtn, m_ttsStopBtn,
                                                      m_stopAgentBtn, m_statusLbl, m_connDot, m_connLabel})
        w->setParent(this);
    delete m_content;

    auto* background = new ChatBackground(cfg, this);
    m_content = background;
    auto* main = new QVBoxLayout(background);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);

    ChatHeader::Actions actions;
    actions.enterSelection = [this] { enterSelectionMode(-1); };
    actions.openSettings = [this] {
        if (OnSettings)
            OnSettings();
    };
    actions.openActivity = [this] {
        if (OnActivity)
            OnActivity();
    };
    actions.cancelSelection = [this] { exitSelectionMode(); };
    actions.selectAll = [this] { selectAll(); };
    actions.deleteSelected = [this] { deleteSelected(); };
    auto* header = new ChatHeader(m_connDot, m_connLabel, std::move(actions));
    m_header = header;
    main->addWidget(header);

    auto* area = new MessageArea(m_scroll);
    main->addWidget(area, 1);
    m_helmet = area->helmet();

    const int padding = themeSize("padding");
    auto* panel = new GradientPanel(colorPanelTop, colorPanelBottom, true);
    auto* pv = new QVBoxLayout(panel);
    pv->setContentsMargins(padding, padding, padding, padding);
    pv->setSpacing(padding);
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(m_statusLbl, 1);
    statusRow->addWidget(m_stopAgentBtn);
    pv->addLayout(statusRow);
    auto* inputRow = new QHBoxLayout;
    inputRow->setSpacing(padding);
    // The buttons stay on the last line while the input field grows.
    inputRow->addWidget(fixedCell(m_micBtn, sizeControl, sizeControl), 0, Qt::AlignBottom);
    inputRow->addWidget(m_input, 1);
    inputRow->addWidget(fixedCell(m_ttsStopBtn, sizeControl, sizeControl), 0, Qt::AlignBottom);
    inputRow->addWidget(fixedCell(m_sendBtn, sizeControl, sizeControl), 0, Qt::AlignBottom);
    pv->addLayout(inputRow);
    main->addWidget(panel);

    layout()->addWidget(background);
    for (QWidget* w : std::initializer_list<QWidget*>{m_scroll, m_input, m_sendBtn, m_micBtn, m_statusLbl,
                                                      m_connDot, m_connLabel})
        w->show();
    applyAgentAndSpeechButtons();
    updateSelCount();
    m_helmet->setVisible(m_avatarVisible);

    // Tab goes from the input field to its buttons, then to the header's.
    QList<QWidget*> order{m_input, m_sendBtn, m_micBtn, m_ttsStopBtn, m_stopAgentBtn};
    for (IconBtn* b : header->findChildren<IconBtn*>())
        order << b;
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

QWidget* ChatWidget::rowWidget(int i) const
{
    return i >= 0 && i < static_cast<int>(m_rows.size()) ? m_rows[static_cast<std::size_t>(i)].widget
                                                         : nullptr;
}

ChatWidget::ViewState ChatWidget::viewState() const
{
    ViewState s;
    s.selMode = m_conv.selectionMode();
    s.selected = m_conv.selected();
    s.selCount = m_header ? m_header->selCountLabel()->text() : QString();
    s.status = m_statusLbl->text();
    s.connWord = m_connLabel->text();
    s.connColor = toQColor(m_connDot->color());
    s.inputEnabled = m_input->isEnabled() && m_sendBtn->isEnabled();
    s.agentRunning = m_agentRunning;
    s.ttsSpeaking = m_ttsSpeaking;
    s.micActive = m_micActive;
    s.headerSelectionVisible = m_header && m_header->selectionShown();
    for (const Row& r : m_rows) {
        switch (r.kind) {
        case RowKind::Date:
            s.rows << "date:" + germanDate(r.time);
            break;
        case RowKind::Message:
            s.rows << toQString(r.role) + ":" + toQString(r.text);
            break;
        case RowKind::Debug:
            s.rows << "debug:" + toQString(r.text);
            break;
        case RowKind::Stats:
            s.rows << "stats:" + toQString(r.text);
            break;
        }
    }
    return s;
}

} // namespace quorax
