#include "ui/activity_window.h"

#include "ui/chat_buttons.h"
#include "ui/gradient_panel.h"
#include "ui/theme.h"
#include "ui/widget_helpers.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTextDocument>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace quorax {
namespace {

// Where an entry's facts are kept in its row.
constexpr int kKindRole = Qt::UserRole;
constexpr int kResultRole = Qt::UserRole + 1;

// The result filter's choices, in the order of the box.
enum ResultClass
{
    AnyResult = 0,
    Succeeded = 1,
    Failed = 2,
    Stopped = 3,
    Refused = 4, // by the user's rules or answer
};

ResultClass resultClass(const ActivityEntry& e)
{
    if (e.Decision == kDecisionCancelled)
        return Stopped;
    if (e.Decision == kDecisionRefused)
        return Refused;
    // A shell command that reports failure through its exit code failed too.
    return e.Ok && !(e.HasExitCode && e.ExitCode != 0) ? Succeeded : Failed;
}

QString argText(const Json& value)
{
    if (value.is_string())
        return toQString(value.get<std::string>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        return d == static_cast<double>(static_cast<std::int64_t>(d))
                   ? QString::number(static_cast<qint64>(d))
                   : QString::number(d, 'f', 1);
    }
    return toQString(value.dump());
}

QString arg(const ActivityEntry& e, const char* key)
{
    const auto it = e.Args.find(key);
    return it == e.Args.end() ? QString() : argText(*it);
}

// "29 Zeichen „Seh…“", or "29 Zeichen" without a preview.
QString redacted(const ActivityEntry& e, const QString& name)
{
    const QString length = arg(e, (name + "_length").toUtf8().constData());
    if (length.isEmpty())
        return {};
    const QString preview = arg(e, (name + "_preview").toUtf8().constData());
    QString text = QStringLiteral("%1 Zeichen").arg(length);
    if (!preview.isEmpty())
        text += QStringLiteral(" „%1“").arg(preview);
    return text;
}

// The German name of an argument in the details.
QString argLabel(const std::string& key)
{
    static const std::vector<std::pair<std::string, const char*>> labels{
        {"cmd", "Befehl"},
        {"url", "Adresse"},
        {"app", "Programm"},
        {"text", "Text"},
        {"text_length", "Textlänge (Zeichen)"},
        {"text_preview", "Textanfang"},
        {"key", "Tasten"},
        {"key_length", "Tastenfolge (Zeichen)"},
        {"key_preview", "Tastenfolge, Anfang"},
        {"output", "Ausgabe"},
        {"output_length", "Ausgabe (Zeichen)"},
        {"output_preview", "Ausgabe, Anfang"},
        {"x", "x"},
        {"y", "y"},
        {"x2", "x2"},
        {"y2", "y2"},
        {"button", "Maustaste"},
        {"amount", "Menge"},
        {"direction", "Richtung"},
        {"duration_ms", "Dauer laut Befehl (ms)"},
        {"timeout_ms", "Zeitlimit (ms)"},
        {"window_id", "Fenster-ID"},
        {"width", "Breite"},
        {"height", "Höhe"},
        {"scale_width", "Bildbreite"},
        {"scale_height", "Bildhöhe"},
        {"data_bytes", "Bildgröße (Bytes)"},
        {"element", "Bedienelement"},
        {"scope", "Bereich"},
        {"depth", "Ebenen"},
        {"max_elements", "Höchstens Elemente"},
    };
    for (const auto& [k, label] : labels)
        if (k == key)
            return QString::fromUtf8(label);
    return toQString(key);
}

QString decisionText(const std::string& decision)
{
    if (decision == kDecisionAllowed)
        return QStringLiteral("erlaubt");
    if (decision == kDecisionCancelled)
        return QStringLiteral("angehalten");
    if (decision == kDecisionAsked)
        return QStringLiteral("nachgefragt");
    if (decision == kDecisionRefused)
        return QStringLiteral("abgelehnt");
    return toQString(decision);
}

QString durationText(std::int64_t ms)
{
    if (ms < 1000)
        return QStringLiteral("%1 ms").arg(ms);
    if (ms < 60000)
        return QStringLiteral("%1 s").arg(QString::number(ms / 1000.0, 'f', 1).replace('.', ','));
    return QStringLiteral("%1 min %2 s").arg(ms / 60000).arg((ms % 60000) / 1000);
}

QString shownTime(const std::string& iso)
{
    const QDateTime t = QDateTime::fromString(toQString(iso), Qt::ISODateWithMs);
    if (!t.isValid())
        return toQString(iso);
    const QDateTime local = t.toLocalTime();
    if (local.date() == QDate::currentDate())
        return local.toString(QStringLiteral("HH:mm:ss"));
    return local.toString(QStringLiteral("dd.MM. HH:mm:ss"));
}

// The same entry as one already shown: entries carry no number of their own.
bool sameEntry(const ActivityEntry& a, const ActivityEntry& b)
{
    return a.Time == b.Time && a.RequestID == b.RequestID && a.Action == b.Action;
}

} // namespace

QString ActivityWindow::kindName(ActivityKind kind)
{
    switch (kind) {
    case ActivityKind::Screen:
        return QStringLiteral("Bildschirm");
    case ActivityKind::Input:
        return QStringLiteral("Maus und Tastatur");
    case ActivityKind::Clipboard:
        return QStringLiteral("Zwischenablage");
    case ActivityKind::Open:
        return QStringLiteral("Programme und Webseiten");
    case ActivityKind::Shell:
        return QStringLiteral("Shell");
    case ActivityKind::Windows:
        return QStringLiteral("Fenster");
    case ActivityKind::Other:
        break;
    }
    return QStringLiteral("Sonstiges");
}

QString ActivityWindow::summary(const ActivityEntry& e)
{
    // A tree by what it is of (its output is kept by length only).
    if (e.Action == "ui_tree") {
        if (const QString window = arg(e, "text"); !window.isEmpty())
            return window;
        return arg(e, "scope").isEmpty() ? QStringLiteral("aktives Fenster") : QStringLiteral("Desktop");
    }
    for (const char* key : {"cmd", "url", "app"})
        if (const QString v = arg(e, key); !v.isEmpty())
            return v;
    for (const char* name : {"text", "key", "output"})
        if (const QString v = redacted(e, QString::fromLatin1(name)); !v.isEmpty())
            return v;
    if (const QString x = arg(e, "x"); !x.isEmpty())
        return QStringLiteral("(%1, %2)").arg(x, arg(e, "y").isEmpty() ? QStringLiteral("0") : arg(e, "y"));
    for (const char* key : {"text", "output"})
        if (const QString v = arg(e, key); !v.isEmpty())
            return v.section('\n', 0, 0);
    if (const QString element = arg(e, "element"); !element.isEmpty())
        return QStringLiteral("Element %1").arg(element);
    return {};
}

QString ActivityWindow::resultText(const ActivityEntry& e)
{
    switch (resultClass(e)) {
    case Stopped:
        return QStringLiteral("⛔ angehalten");
    case Refused:
        return QStringLiteral("✋ %1").arg(toQString(e.Error).section('\n', 0, 0));
    case Failed:
        if (e.Ok)
            return QStringLiteral("✗ Exit-Code %1").arg(e.ExitCode);
        return QStringLiteral("✗ %1").arg(toQString(e.Error).section('\n', 0, 0));
    default:
        break;
    }
    return QStringLiteral("✓ erfolgreich");
}

ActivityWindow::ActivityWindow(std::function<void()> openFolder, QWidget* parent)
    : QWidget(parent), m_openFolder(std::move(openFolder))
{
    setWindowTitle(QString::fromUtf8(kTitle));
    setAttribute(Qt::WA_DeleteOnClose);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, toQColor(colorSurface));
    pal.setColor(QPalette::Base, toQColor(colorSurface));
    pal.setColor(QPalette::AlternateBase, QColor(34, 34, 58));
    pal.setColor(QPalette::Text, toQColor(colorText));
    pal.setColor(QPalette::WindowText, toQColor(colorText));
    pal.setColor(QPalette::Highlight, toQColor(colorPrimary));
    setPalette(pal);
    resize(900, 560);
    setMinimumSize(420, 280);

    const int padding = themeSize("padding");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new GradientPanel(colorHeaderTop, colorHeaderBottom, false);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(2 * padding, padding, 2 * padding, padding);
    h->setSpacing(padding);
    auto* title = new QLabel(QString::fromUtf8(kTitle));
    QFont tf = title->font();
    tf.setPixelSize(sizeTitleText);
    tf.setBold(true);
    title->setFont(tf);
    title->setPalette(pal);
    h->addWidget(title);
    m_count = mutedLabel(QString(), sizeHeaderConnText);
    h->addWidget(m_count);
    h->addStretch(1);
    m_folder = chatButton(QStringLiteral("Ordner öffnen"), QIcon(), Importance::Medium);
    m_folder->setAccessibleName(QStringLiteral("Ordner öffnen"));
    m_folder->setToolTip(QStringLiteral("Den Ordner mit dem Protokoll (activity.jsonl) öffnen"));
    connect(m_folder, &QPushButton::clicked, this, [this] {
        if (m_openFolder)
            m_openFolder();
    });
    h->addWidget(m_folder);
    outer->addWidget(header);

    auto* filters = new QWidget;
    auto* f = new QHBoxLayout(filters);
    f->setContentsMargins(2 * padding, padding, 2 * padding, padding);
    f->setSpacing(padding);
    auto* kindLabel = new QLabel(QStringLiteral("Art:"));
    m_kind = new QComboBox;
    m_kind->setAccessibleName(QStringLiteral("Nach Art filtern"));
    m_kind->addItem(QStringLiteral("Alle Arten"), -1);
    for (ActivityKind k : {ActivityKind::Screen, ActivityKind::Input, ActivityKind::Clipboard,
                           ActivityKind::Open, ActivityKind::Shell, ActivityKind::Windows})
        m_kind->addItem(kindName(k), static_cast<int>(k));
    kindLabel->setBuddy(m_kind);
    auto* resultLabel = new QLabel(QStringLiteral("Ergebnis:"));
    m_result = new QComboBox;
    m_result->setAccessibleName(QStringLiteral("Nach Ergebnis filtern"));
    m_result->addItems({QStringLiteral("alle"), QStringLiteral("erfolgreich"), QStringLiteral("Fehler"),
                        QStringLiteral("angehalten"), QStringLiteral("abgelehnt")});
    resultLabel->setBuddy(m_result);
    f->addWidget(kindLabel);
    f->addWidget(m_kind);
    f->addSpacing(2 * padding);
    f->addWidget(resultLabel);
    f->addWidget(m_result);
    f->addStretch(1);
    outer->addWidget(filters);
    outer->addWidget(new LineWidget(colorPanelLine));

    m_list = new QTreeWidget;
    m_list->setAccessibleName(QStringLiteral("Liste der Aktivitäten"));
    m_list->setHeaderLabels({QStringLiteral("Zeit"), QStringLiteral("Art"), QStringLiteral("Aktion"),
                             QStringLiteral("Inhalt"), QStringLiteral("Ergebnis"), QStringLiteral("Dauer")});
    m_list->setRootIsDecorated(true);
    m_list->setAlternatingRowColors(true);
    m_list->setUniformRowHeights(false);
    m_list->setWordWrap(true);
    m_list->setTextElideMode(Qt::ElideRight);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setPalette(pal);
    QHeaderView* columns = m_list->header();
    columns->setStretchLastSection(false);
    columns->setSectionResizeMode(QHeaderView::Interactive);
    columns->setSectionResizeMode(3, QHeaderView::Stretch);
    columns->resizeSection(0,
                           m_list->fontMetrics().horizontalAdvance(QStringLiteral("00.00. 00:00:00")) + 40);
    columns->resizeSection(1, 190);
    columns->resizeSection(2, 120);
    columns->resizeSection(4, 170);
    columns->resizeSection(5, 70);
    // The selected entry in full, wrapped and selectable: a long shell command does not fit a row.
    m_detailText = new QPlainTextEdit;
    m_detailText->setReadOnly(true);
    m_detailText->setAccessibleName(QStringLiteral("Angaben zum ausgewählten Eintrag"));
    m_detailText->setPlaceholderText(QStringLiteral("Einen Eintrag auswählen, um alle Angaben zu sehen"));
    m_detailText->setFrameShape(QFrame::NoFrame);
    m_detailText->document()->setDocumentMargin(2 * padding);
    m_detailText->setPalette(pal);
    auto* split = new QSplitter(Qt::Vertical);
    split->setChildrenCollapsible(false);
    split->addWidget(m_list);
    split->addWidget(m_detailText);
    split->setStretchFactor(0, 4);
    split->setStretchFactor(1, 1);
    outer->addWidget(split, 1);
    connect(m_list, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
        QTreeWidgetItem* top = current && current->parent() ? current->parent() : current;
        QStringList lines;
        for (int i = 0; top && i < top->childCount(); ++i)
            lines << top->child(i)->text(0);
        m_detailText->setPlainText(lines.join('\n'));
    });

    // The first filter row's place while the log is read.
    auto* placeholder = new QTreeWidgetItem(m_list, {QStringLiteral("Wird geladen …")});
    placeholder->setFlags(Qt::ItemIsEnabled);
    placeholder->setFirstColumnSpanned(true);

    connect(m_kind, &QComboBox::currentIndexChanged, this, [this] { applyFilter(); });
    connect(m_result, &QComboBox::currentIndexChanged, this, [this] { applyFilter(); });
    updateCount();
}

QTreeWidgetItem* ActivityWindow::makeItem(const ActivityEntry& e) const
{
    const QString summaryText = summary(e);
    auto* item =
        new QTreeWidgetItem({shownTime(e.Time), kindName(e.Kind), toQString(e.Action),
                             summaryText.section('\n', 0, 0), resultText(e), durationText(e.DurationMs)});
    item->setData(0, kKindRole, static_cast<int>(e.Kind));
    item->setData(0, kResultRole, static_cast<int>(resultClass(e)));
    item->setToolTip(3, summaryText);
    item->setToolTip(4, e.Ok ? resultText(e) : toQString(e.Error));
    const ResultClass rc = resultClass(e);
    if (rc != Succeeded)
        item->setForeground(4, toQColor(rc == Stopped || rc == Refused ? colorConnecting : colorOffline));

    QStringList lines;
    lines << QStringLiteral("Zeit: %1").arg(toQString(e.Time));
    if (!e.RequestID.empty())
        lines << QStringLiteral("Anfrage-ID: %1").arg(toQString(e.RequestID));
    lines << QStringLiteral("Aktion: %1 (%2)").arg(toQString(e.Action), kindName(e.Kind));
    for (const auto& [key, value] : e.Args.items())
        lines << QStringLiteral("%1: %2").arg(argLabel(key), argText(value));
    lines << QStringLiteral("Ergebnis: %1")
                 .arg(e.Ok ? QStringLiteral("erfolgreich") : QStringLiteral("Fehler"));
    if (!e.Ok)
        lines << QStringLiteral("Fehler: %1").arg(toQString(e.Error));
    if (e.HasExitCode)
        lines << QStringLiteral("Exit-Code: %1").arg(e.ExitCode);
    lines << QStringLiteral("Dauer: %1").arg(durationText(e.DurationMs));
    lines << QStringLiteral("Entscheidung: %1").arg(decisionText(e.Decision));
    for (const QString& line : lines) {
        auto* child = new QTreeWidgetItem(item, {line});
        child->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
    return item;
}

void ActivityWindow::insertNewest(const ActivityEntry& entry)
{
    QTreeWidgetItem* item = makeItem(entry);
    m_list->insertTopLevelItem(0, item);
    for (int i = 0; i < item->childCount(); ++i)
        item->child(i)->setFirstColumnSpanned(true);
    item->setHidden(!matches(item));
    while (static_cast<std::size_t>(m_list->topLevelItemCount()) > kShown)
        delete m_list->takeTopLevelItem(m_list->topLevelItemCount() - 1);
}

void ActivityWindow::setEntries(const std::vector<ActivityEntry>& entries)
{
    m_list->clear();
    const std::size_t first = entries.size() > kShown ? entries.size() - kShown : 0;
    for (std::size_t i = first; i < entries.size(); ++i)
        insertNewest(entries[i]);
    // Entries that came in while the log was read: the log may already have held them.
    const std::size_t recentLoaded = std::min<std::size_t>(entries.size(), 64);
    for (const ActivityEntry& e : m_early) {
        const bool known =
            std::any_of(entries.end() - static_cast<std::ptrdiff_t>(recentLoaded), entries.end(),
                        [&](const ActivityEntry& l) { return sameEntry(l, e); });
        if (!known)
            insertNewest(e);
    }
    m_early.clear();
    m_loaded = true;
    updateCount();
}

void ActivityWindow::addEntry(const ActivityEntry& entry)
{
    if (!m_loaded) {
        m_early.push_back(entry);
        return;
    }
    insertNewest(entry);
    updateCount();
}

bool ActivityWindow::matches(const QTreeWidgetItem* item) const
{
    const int kind = m_kind->currentData().toInt();
    const int result = m_result->currentIndex();
    return (kind < 0 || item->data(0, kKindRole).toInt() == kind) &&
           (result == AnyResult || item->data(0, kResultRole).toInt() == result);
}

void ActivityWindow::applyFilter()
{
    if (!m_loaded)
        return;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_list->topLevelItem(i);
        item->setHidden(!matches(item));
    }
    updateCount();
}

void ActivityWindow::updateCount()
{
    if (!m_loaded) {
        m_count->clear();
        return;
    }
    int shown = 0;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i)
        shown += !m_list->topLevelItem(i)->isHidden();
    const int all = m_list->topLevelItemCount();
    QString text = shown == all ? QStringLiteral("%1 Einträge").arg(all)
                                : QStringLiteral("%1 von %2 Einträgen").arg(shown).arg(all);
    if (all == 1 && shown == 1)
        text = QStringLiteral("1 Eintrag");
    m_count->setText(text);
    m_count->setAccessibleName(text);
}

QStringList ActivityWindow::shownRows() const
{
    QStringList rows;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = m_list->topLevelItem(i);
        if (item->isHidden() || !item->data(0, kKindRole).isValid()) // hidden, or the loading line
            continue;
        QStringList cells;
        for (int c = 0; c < m_list->columnCount(); ++c)
            cells << item->text(c);
        rows << cells.join(QStringLiteral(" | "));
    }
    return rows;
}

QString ActivityWindow::selectedDetails() const
{
    return m_detailText->toPlainText();
}

QStringList ActivityWindow::details(int shownRow) const
{
    int seen = -1;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = m_list->topLevelItem(i);
        if (item->isHidden() || ++seen != shownRow)
            continue;
        QStringList lines;
        for (int c = 0; c < item->childCount(); ++c)
            lines << item->child(c)->text(0);
        return lines;
    }
    return {};
}

} // namespace quorax
