#include "ui/chat_widget.h"

#include "core/gui_thread.h"
#include "ui/controls.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace quorax {
namespace {

constexpr int kPadding = 6; // theme "padding"

const char* const kWeekdays[] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                 "Donnerstag", "Freitag", "Samstag"};
const char* const kMonths[] = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                               "Juli",   "August",  "September", "Oktober", "November", "Dezember"};

const Rgba kPalette[] = {{20, 10, 40, 255}, {13, 27, 42, 255}, {4, 6, 16, 255},
                         {10, 23, 10, 255}, {42, 10, 10, 255}, {26, 16, 0, 255}};
constexpr Rgba kLine{155, 89, 182, 64};

QDateTime local(MessageTime t)
{
    return QDateTime::fromMSecsSinceEpoch(t.time_since_epoch().count());
}

QString qs(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QLabel* mutedLabel(const QString& text, int pixelSize, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    label->setFont(f);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, toQColor(colorMuted));
    label->setPalette(pal);
    return label;
}

// A gap of a fixed size.
QWidget* gap(int w, int h)
{
    auto* g = new QWidget;
    g->setFixedSize(w, h);
    return g;
}

// A widget that paints a vertical gradient and, optionally, a line at its top or bottom edge.
class GradientPanel : public QWidget
{
public:
    GradientPanel(Rgba top, Rgba bottom, bool lineAtTop, QWidget* parent = nullptr)
        : QWidget(parent), m_top(top), m_bottom(bottom), m_lineAtTop(lineAtTop)
    {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, toQColor(m_top));
        g.setColorAt(1, toQColor(m_bottom));
        p.fillRect(rect(), g);
        p.fillRect(QRect(0, m_lineAtTop ? 0 : height() - 1, width(), 1), toQColor(kLine));
    }

private:
    Rgba m_top, m_bottom;
    bool m_lineAtTop;
};

// The chat window's background: palette colour, photo or gradient.
class Background : public QWidget
{
public:
    Background(const Config& cfg, QWidget* parent) : QWidget(parent)
    {
        if (cfg.BackgroundType == "color") {
            m_kind = Kind::Color;
            const std::int64_t i = cfg.BackgroundColor;
            m_color = kPalette[(i < 0 || i > 5) ? 0 : i];
        } else if (cfg.BackgroundType == "photo") {
            m_kind = Kind::Photo;
            const bool builtIn =
                cfg.BackgroundImagePath.empty() || cfg.BackgroundImagePath == "res://bg_quorax";
            m_photo = QImage(builtIn ? QStringLiteral(":/bg_quorax.jpg") : qs(cfg.BackgroundImagePath));
            m_opacity = std::clamp(cfg.BackgroundAlpha, 0.0f, 1.0f);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        switch (m_kind) {
        case Kind::Color:
            p.fillRect(rect(), toQColor(m_color));
            break;
        case Kind::Photo: {
            p.fillRect(rect(), toQColor(colorBackground));
            if (m_photo.isNull())
                break;
            const QSize fitted = m_photo.size().scaled(size(), Qt::KeepAspectRatio);
            const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                               fitted);
            p.setOpacity(m_opacity);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(target, m_photo);
            break;
        }
        case Kind::Gradient: {
            QLinearGradient g(0, 0, 0, height());
            g.setColorAt(0, QColor(20, 10, 40));
            g.setColorAt(1, QColor(4, 6, 16));
            p.fillRect(rect(), g);
            break;
        }
        }
    }

private:
    enum class Kind
    {
        Color,
        Photo,
        Gradient
    };
    Kind m_kind = Kind::Gradient;
    Rgba m_color{};
    QImage m_photo;
    float m_opacity = 0.5f;
};

// A rounded bubble of one colour with the message text in bold white.
class Bubble : public QWidget
{
public:
    Bubble(const QString& text, Rgba color, bool wrap) : m_color(color)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(kPadding + 4, kPadding + 2, kPadding + 4, kPadding + 2);
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(wrap);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        QFont f = label->font();
        f.setPixelSize(13);
        f.setBold(true);
        label->setFont(f);
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, toQColor(colorText));
        label->setPalette(pal);
        layout->addWidget(label);
        if (!wrap)
            setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(m_color));
        const qreal radius = std::min<qreal>(18, height() / 2.0);
        p.drawRoundedRect(QRectF(rect()), radius, radius);
    }

private:
    Rgba m_color;
};

// The 32×32 badge with the letter Q that marks the agent's messages.
class QBadge : public QWidget
{
public:
    QBadge() { setFixedSize(32, 32); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(colorPrimary));
        p.drawEllipse(rect());
        QFont f = font();
        f.setPixelSize(14);
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Q"));
    }
};

// The connection dot.
class Dot : public QWidget
{
public:
    Dot() { setFixedSize(10, 10); }
    void setColor(Rgba c)
    {
        m_color = c;
        update();
    }
    Rgba color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(m_color));
        p.drawEllipse(rect());
    }

private:
    Rgba m_color = colorOffline;
};

void applyImportance(QPushButton* b, const char* importance)
{
    QString bg = QStringLiteral("rgb(22, 33, 62)");
    if (qstrcmp(importance, "high") == 0)
        bg = QStringLiteral("rgb(155, 89, 182)");
    else if (qstrcmp(importance, "danger") == 0)
        bg = QStringLiteral("rgb(244, 67, 54)");
    else if (qstrcmp(importance, "low") == 0)
        bg = QStringLiteral("transparent");
    b->setProperty("importance", importance);
    b->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                       " padding: 4px 8px; font-size: 13px; }"
                       "QPushButton:hover { background: rgba(155, 89, 182, 160); }"
                       "QPushButton:disabled { background: rgb(22, 33, 62); color: rgb(136, 136, 153); }")
            .arg(bg));
}

QPushButton* button(const QString& text, const QIcon& icon, const char* importance)
{
    auto* b = new QPushButton(icon, text);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setIconSize(QSize(22, 22));
    applyImportance(b, importance);
    return b;
}

QWidget* fixedCell(QWidget* child, int w, int h)
{
    auto* cell = new QWidget;
    cell->setFixedSize(w, h);
    auto* l = new QVBoxLayout(cell);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(child);
    return cell;
}

} // namespace

// The two headers in a stack: normal (dot, title, connection word, delete and settings buttons) and
// selection (cancel, count, "Alle", delete).
class ChatHeader : public GradientPanel
{
public:
    ChatHeader(ChatWidget* chat, QWidget* dot, QLabel* connLabel, std::function<void()> onSettings)
        : GradientPanel({30, 40, 74, 255}, {18, 26, 54, 255}, false)
    {
        auto* stack = new QStackedLayout(this);
        stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding + 1);

        normal = new QWidget;
        auto* n = new QHBoxLayout(normal);
        n->setContentsMargins(kPadding, 0, 0, 0);
        n->setSpacing(kPadding);
        n->addWidget(dot, 0, Qt::AlignVCenter);
        auto* title = new QLabel(QStringLiteral("Quorax"));
        QPalette white = title->palette();
        white.setColor(QPalette::WindowText, toQColor(colorText));
        title->setPalette(white);
        QFont tf = title->font();
        tf.setPixelSize(18);
        tf.setBold(true);
        title->setFont(tf);
        n->addWidget(title);
        QFont cf = connLabel->font();
        cf.setPixelSize(12);
        connLabel->setFont(cf);
        n->addWidget(connLabel);
        n->addStretch(1);
        n->addWidget(new IconBtn(themeIcon("delete"), [chat] { chat->enterSelectionMode(-1); }));
        n->addWidget(new IconBtn(themeIcon("settings"), std::move(onSettings)));

        selection = new QWidget;
        auto* s = new QHBoxLayout(selection);
        s->setContentsMargins(0, 0, 0, 0);
        s->setSpacing(kPadding);
        s->addWidget(new IconBtn(themeIcon("cancel"), [chat] { chat->exitSelectionMode(); }));
        selCountLbl = new QLabel(QStringLiteral("0 ausgewählt"));
        selCountLbl->setPalette(white);
        QFont sf = selCountLbl->font();
        sf.setPixelSize(16);
        sf.setBold(true);
        selCountLbl->setFont(sf);
        selCountLbl->setAlignment(Qt::AlignCenter);
        s->addWidget(selCountLbl, 1);
        auto* all = button(QStringLiteral("Alle"), QIcon(), "low");
        QObject::connect(all, &QPushButton::clicked, chat, [chat] { chat->selectAll(); });
        s->addWidget(all);
        s->addWidget(new IconBtn(themeIcon("delete"), [chat] { chat->deleteSelected(); }));

        stack->addWidget(normal);
        stack->addWidget(selection);
        stack->setCurrentWidget(normal);
        m_stack = stack;
    }

    void showSelection(bool on) { m_stack->setCurrentWidget(on ? selection : normal); }
    bool selectionShown() const { return m_stack->currentWidget() == selection; }

    QWidget* normal;
    QWidget* selection;
    QLabel* selCountLbl;

private:
    QStackedLayout* m_stack;
};

// The helmet picture over the bottom right corner of the message area, drawn at 70 % opacity; it lets
// every click through to the messages below.
class HelmetOverlay : public QWidget
{
public:
    explicit HelmetOverlay(QWidget* parent) : QWidget(parent), m_image(QStringLiteral(":/korlith.png"))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(120, 150);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (m_image.isNull())
            return;
        QPainter p(this);
        p.setOpacity(0.7);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
        p.drawImage(QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted),
                    m_image);
    }

private:
    QImage m_image;
};

namespace {

// The message list with the helmet picture in its bottom right corner.
class MessageArea : public QWidget
{
public:
    MessageArea(QScrollArea* scroll, HelmetOverlay*& helmet)
    {
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(scroll);
        helmet = new HelmetOverlay(this);
        m_helmet = helmet;
    }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        m_helmet->move(width() - m_helmet->width() - kPadding, height() - m_helmet->height() - kPadding);
        m_helmet->raise();
    }

private:
    HelmetOverlay* m_helmet;
};

} // namespace

bool sameDay(MessageTime a, MessageTime b)
{
    return local(a).date() == local(b).date();
}

QString germanDate(MessageTime t)
{
    const QDate d = local(t).date();
    return QStringLiteral("%1, %2. %3 %4")
        .arg(QString::fromUtf8(kWeekdays[d.dayOfWeek() % 7]))
        .arg(d.day())
        .arg(QString::fromUtf8(kMonths[d.month() - 1]))
        .arg(d.year(), 4, 10, QLatin1Char('0'));
}

QString clockTime(MessageTime t)
{
    return local(t).toString(QStringLiteral("HH:mm"));
}

ChatWidget::ChatWidget(std::filesystem::path historyFile, QWidget* parent)
    : QWidget(parent), m_history(std::move(historyFile))
{
    initResources();
    m_msgBox = new QWidget;
    m_msgBox->setAutoFillBackground(false);
    m_msgLayout = new QVBoxLayout(m_msgBox);
    m_msgLayout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    m_msgLayout->setSpacing(kPadding);
    m_msgLayout->addStretch(1);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidget(m_msgBox);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);
    m_msgBox->setAutoFillBackground(false); // setWidget() turned it on; the background shows through

    m_input = new SendEntry(this);
    m_input->OnSend = [this] { submit(); };
    m_sendBtn = button(QStringLiteral("➤"), QIcon(), "high");
    connect(m_sendBtn, &QPushButton::clicked, this, [this] { submit(); });
    m_micBtn = button(QString(), themeIcon("mic"), "medium");
    connect(m_micBtn, &QPushButton::clicked, this, [this] {
        if (OnMicButton)
            OnMicButton();
    });
    m_ttsStopBtn = button(QString(), themeIcon("mediaStop"), "danger");
    m_ttsStopBtn->hide();
    connect(m_ttsStopBtn, &QPushButton::clicked, this, [this] {
        if (OnTTSStop)
            OnTTSStop();
    });
    m_stopAgentBtn = button(QStringLiteral("Abbrechen"), themeIcon("cancel"), "danger");
    m_stopAgentBtn->hide();
    connect(m_stopAgentBtn, &QPushButton::clicked, this, [this] {
        if (OnStopAgent)
            OnStopAgent();
    });
    m_statusLbl = mutedLabel(QString(), 11, this);
    m_statusLbl->setAlignment(Qt::AlignCenter);
    m_connDot = new Dot;
    m_connDot->setParent(this);
    m_connLabel = mutedLabel(QStringLiteral("getrennt"), 11, this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    for (QWidget* w : std::initializer_list<QWidget*>{m_scroll, m_input, m_sendBtn, m_micBtn, m_ttsStopBtn,
                                                      m_stopAgentBtn, m_statusLbl, m_connDot, m_connLabel})
        w->hide();
}

ChatWidget::~ChatWidget()
{
    m_history.flush();
}

template <typename Fn>
void ChatWidget::onGui(Fn&& fn)
{
    postToThreadOf(this, std::forward<Fn>(fn));
}

void ChatWidget::AddMessage(const std::string& role, const std::string& text)
{
    std::lock_guard lock(m_mu);
    const MessageTime t = now();
    const bool separator = m_messages.empty() || !sameDay(m_messages.back().Time, t);
    m_messages.push_back(ChatMessage{role, text, t});
    // Posting under the lock keeps the view and the history file in the order of the changes.
    m_history.post(m_messages);
    onGui([this, separator, msg = m_messages.back()] {
        if (separator)
            appendRow(Row{RowKind::Date, buildDateSeparator(msg.Time), {}, {}, msg.Time});
        appendRow(Row{RowKind::Message, buildRowAt(msg.Role, msg.Text, msg.Time, -1), msg.Role, msg.Text,
                      msg.Time});
        scrollToBottom();
    });
}

void ChatWidget::AppendToLast(const std::string& chunk)
{
    {
        std::lock_guard lock(m_mu);
        if (!m_messages.empty() && m_messages.back().Role == kRoleQuorax) {
            m_messages.back().Text += chunk;
            m_history.post(m_messages);
            onGui([this, msg = m_messages.back()] {
                replaceLastMessageRow(msg);
                scrollToBottom();
            });
            return;
        }
    }
    AddMessage(kRoleQuorax, chunk);
}

void ChatWidget::AddDebugMessage(const std::string& text)
{
    onGui([this, text] {
        auto* label = mutedLabel(QStringLiteral("🔍 ") + qs(text), 13);
        label->setWordWrap(true);
        auto* inset = new QWidget;
        auto* l = new QVBoxLayout(inset);
        l->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
        l->addWidget(label);
        appendRow(Row{RowKind::Debug, inset, {}, text, {}});
        scrollToBottom();
    });
}

void ChatWidget::AddStatsMessage(const std::string& text)
{
    onGui([this, text] {
        auto* label = mutedLabel(qs(text), 13);
        QFont f = label->font();
        f.setItalic(true);
        label->setFont(f);
        label->setWordWrap(true);
        appendRow(Row{RowKind::Stats, label, {}, text, {}});
        scrollToBottom();
    });
}

void ChatWidget::LoadHistory()
{
    std::vector<ChatMessage> loaded = loadHistoryFrom(m_history.path());
    if (loaded.empty())
        return;
    std::lock_guard lock(m_mu);
    m_messages = std::move(loaded);
    onGui([this] {
        rebuildAll();
        scrollToBottom();
    });
}

void ChatWidget::submit()
{
    onGui([this] {
        const QString text = m_input->text();
        if (text.isEmpty())
            return;
        m_input->setText(QString());
        if (OnSend)
            OnSend(text.toStdString());
    });
}

void ChatWidget::SetInput(const std::string& text)
{
    onGui([this, text] {
        m_input->setText(qs(text));
        QTextCursor c = m_input->textCursor();
        c.movePosition(QTextCursor::Start);
        m_input->setTextCursor(c);
    });
}

void ChatWidget::SetInputEnabled(bool enabled)
{
    onGui([this, enabled] {
        m_input->setEnabled(enabled);
        m_sendBtn->setEnabled(enabled);
        if (enabled && isActiveWindow())
            m_input->setFocus();
    });
}

void ChatWidget::SetMicActive(bool active)
{
    onGui([this, active] {
        m_micActive = active;
        m_micBtn->setIcon(themeIcon(active ? "micActive" : "mic"));
        applyImportance(m_micBtn, active ? "danger" : "medium");
    });
}

void ChatWidget::SetStatus(const std::string& text)
{
    onGui([this, text] { m_statusLbl->setText(qs(text)); });
}

void ChatWidget::SetConnectionState(ConnectionState state)
{
    onGui([this, state] {
        Rgba color = colorOffline;
        QString word = QStringLiteral("getrennt");
        if (state == ConnectionState::Connected) {
            color = colorOnline;
            word = QStringLiteral("verbunden");
        } else if (state == ConnectionState::Connecting) {
            color = {255, 255, 0, 255};
            word = QStringLiteral("verbinde…");
        }
        static_cast<Dot*>(m_connDot)->setColor(color);
        m_connLabel->setText(word);
    });
}

void ChatWidget::SetAgentRunning(bool running)
{
    onGui([this, running] {
        m_agentRunning = running;
        applyAgentAndSpeechButtons();
    });
}

void ChatWidget::SetTTSSpeaking(bool speaking)
{
    onGui([this, speaking] {
        m_ttsSpeaking = speaking;
        applyAgentAndSpeechButtons();
    });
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
    onGui([this, visible] {
        m_avatarVisible = visible;
        if (m_helmet)
            m_helmet->setVisible(visible);
    });
}

int ChatWidget::lookup(const std::string& role, MessageTime time) const
{
    std::lock_guard lock(m_mu);
    for (std::size_t i = 0; i < m_messages.size(); ++i) {
        if (m_messages[i].Time == time && m_messages[i].Role == role)
            return static_cast<int>(i);
    }
    return -1;
}

std::vector<ChatMessage> ChatWidget::messages() const
{
    std::lock_guard lock(m_mu);
    return m_messages;
}

void ChatWidget::flushHistory()
{
    m_history.flush();
}

void ChatWidget::enterSelectionMode(int index)
{
    m_selMode = true;
    m_selSet.clear();
    if (index >= 0)
        m_selSet[index] = true;
    if (m_header)
        m_header->showSelection(true);
    updateSelCount();
    rebuildAll();
}

void ChatWidget::exitSelectionMode()
{
    m_selMode = false;
    m_selSet.clear();
    if (m_header)
        m_header->showSelection(false);
    rebuildAll();
}

void ChatWidget::toggleSelection(int index)
{
    if (m_selSet.erase(index) == 0)
        m_selSet[index] = true;
    updateSelCount();
    rebuildAll();
}

void ChatWidget::setSelected(int index, bool selected)
{
    if (index < 0)
        return;
    if (selected)
        m_selSet[index] = true;
    else
        m_selSet.erase(index);
    updateSelCount();
}

void ChatWidget::updateSelCount()
{
    const std::size_t n = m_selSet.size();
    if (m_header)
        m_header->selCountLbl->setText(n == 0 ? QStringLiteral("Tippe zum Auswählen")
                                              : QStringLiteral("%1 ausgewählt").arg(n));
}

void ChatWidget::selectAll()
{
    {
        std::lock_guard lock(m_mu);
        if (m_selSet.size() == m_messages.size()) {
            m_selSet.clear();
        } else {
            for (std::size_t i = 0; i < m_messages.size(); ++i)
                m_selSet[static_cast<int>(i)] = true;
        }
    }
    updateSelCount();
    rebuildAll();
}

void ChatWidget::deleteSelected()
{
    if (m_selSet.empty())
        return;
    {
        std::lock_guard lock(m_mu);
        std::vector<ChatMessage> kept;
        kept.reserve(m_messages.size());
        for (std::size_t i = 0; i < m_messages.size(); ++i) {
            if (!m_selSet.count(static_cast<int>(i)))
                kept.push_back(std::move(m_messages[i]));
        }
        m_messages = std::move(kept);
        m_history.post(m_messages);
    }
    exitSelectionMode();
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
    const std::vector<ChatMessage> copy = messages();
    clearRows();
    std::optional<MessageTime> lastSeparator;
    for (std::size_t i = 0; i < copy.size(); ++i) {
        const ChatMessage& m = copy[i];
        if (!lastSeparator || !sameDay(*lastSeparator, m.Time)) {
            appendRow(Row{RowKind::Date, buildDateSeparator(m.Time), {}, {}, m.Time});
            lastSeparator = m.Time;
        }
        appendRow(Row{RowKind::Message, buildRowAt(m.Role, m.Text, m.Time, static_cast<int>(i)), m.Role,
                      m.Text, m.Time});
    }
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
    auto* row = new QWidget;
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    if (role == kRoleStatus) {
        auto* label = mutedLabel(qs(text), 11);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        v->addWidget(gap(1, 4));
        v->addWidget(label);
        v->addWidget(gap(1, 4));
        return row;
    }

    const auto onTap = [this, role, time] {
        const int i = lookup(role, time);
        if (i >= 0)
            toggleSelection(i);
    };
    const auto onRight = [this, role, time] {
        const int i = lookup(role, time);
        if (i >= 0)
            enterSelectionMode(i);
    };
    QWidget* box = nullptr;
    if (m_selMode) {
        auto* check = new SelCheckbox(index >= 0 && m_selSet.count(index),
                                      [this, role, time](bool on) { setSelected(lookup(role, time), on); });
        box = fixedCell(check, 28, 28);
    }
    auto* stamp = mutedLabel(clockTime(time), 10);
    const bool user = role == kRoleUser;
    auto* bubble = new Bubble(qs(text), user ? colorUserBubble : Rgba{255, 255, 255, 56}, !user);
    auto* tappable = new TappableBubble(bubble, m_selMode ? std::function<void()>(onTap) : nullptr, onRight);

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
        bubbleLine->addWidget(new QBadge, 0, Qt::AlignTop);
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

QWidget* ChatWidget::buildDateSeparator(MessageTime time)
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

void ChatWidget::Layout(const Config& cfg)
{
    // The long-lived controls leave the old content before it goes.
    for (QWidget* w : std::initializer_list<QWidget*>{m_scroll, m_input, m_sendBtn, m_micBtn, m_ttsStopBtn,
                                                      m_stopAgentBtn, m_statusLbl, m_connDot, m_connLabel})
        w->setParent(this);
    delete m_content;

    auto* background = new Background(cfg, this);
    m_content = background;
    auto* main = new QVBoxLayout(background);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);

    auto* header = new ChatHeader(this, m_connDot, m_connLabel, [this] {
        if (OnSettings)
            OnSettings();
    });
    m_header = header;
    main->addWidget(header);

    HelmetOverlay* helmet = nullptr;
    main->addWidget(new MessageArea(m_scroll, helmet), 1);
    m_helmet = helmet;

    auto* panel = new GradientPanel({18, 26, 54, 255}, {26, 26, 46, 255}, true);
    auto* pv = new QVBoxLayout(panel);
    pv->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    pv->setSpacing(kPadding);
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(m_statusLbl, 1);
    statusRow->addWidget(m_stopAgentBtn);
    pv->addLayout(statusRow);
    auto* inputRow = new QHBoxLayout;
    inputRow->setSpacing(kPadding);
    inputRow->addWidget(fixedCell(m_micBtn, 44, 44));
    inputRow->addWidget(m_input, 1);
    inputRow->addWidget(fixedCell(m_ttsStopBtn, 44, 44));
    inputRow->addWidget(fixedCell(m_sendBtn, 44, 44));
    pv->addLayout(inputRow);
    main->addWidget(panel);

    layout()->addWidget(background);
    for (QWidget* w : std::initializer_list<QWidget*>{m_scroll, m_input, m_sendBtn, m_micBtn, m_statusLbl,
                                                      m_connDot, m_connLabel})
        w->show();
    applyAgentAndSpeechButtons();
    updateSelCount();
    m_helmet->setVisible(m_avatarVisible);
}

QWidget* ChatWidget::rowWidget(int i) const
{
    return i >= 0 && i < static_cast<int>(m_rows.size()) ? m_rows[static_cast<std::size_t>(i)].widget
                                                         : nullptr;
}

ChatWidget::ViewState ChatWidget::viewState() const
{
    ViewState s;
    s.selMode = m_selMode;
    for (const auto& [i, on] : m_selSet)
        s.selected.push_back(i);
    s.selCount = m_header ? m_header->selCountLbl->text() : QString();
    s.status = m_statusLbl->text();
    s.connWord = m_connLabel->text();
    s.connColor = toQColor(static_cast<Dot*>(m_connDot)->color());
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
            s.rows << qs(r.role) + ":" + qs(r.text);
            break;
        case RowKind::Debug:
            s.rows << "debug:" + qs(r.text);
            break;
        case RowKind::Stats:
            s.rows << "stats:" + qs(r.text);
            break;
        }
    }
    return s;
}

} // namespace quorax
