#pragma once

#include "desktop/activity_log.h"

#include <QWidget>

#include <functional>
#include <vector>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace quorax {

// The window "Aktivitäten": what the agent did on the desktop, newest first, filtered by kind and by
// result, each entry expandable to its details. It shows the entries it is given (setEntries once
// the log has been read, addEntry for each new one) and keeps no timer and reads no file itself.
class ActivityWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr const char* kTitle = "Aktivitäten";
    // The window shows at most this many entries.
    static constexpr std::size_t kShown = 500;

    // openFolder opens the folder of the log's files.
    explicit ActivityWindow(std::function<void()> openFolder, QWidget* parent = nullptr);

    // The entries read from the log, oldest first. Entries added before are kept in front of them
    // unless the log already held them.
    void setEntries(const std::vector<ActivityEntry>& entries);
    void addEntry(const ActivityEntry& entry);
    bool loaded() const { return m_loaded; }

    // The rows shown, top to bottom, as "time | kind | action | summary | result | duration", and
    // each row's details; for tests and the accessibility check.
    QStringList shownRows() const;
    QStringList details(int shownRow) const;

    QTreeWidget* list() const { return m_list; }
    QComboBox* kindFilter() const { return m_kind; }
    QComboBox* resultFilter() const { return m_result; }
    QPushButton* folderButton() const { return m_folder; }
    // The selected entry's details, in full.
    QString selectedDetails() const;

    // The texts a user reads for an entry.
    static QString kindName(ActivityKind kind);
    static QString summary(const ActivityEntry& entry);
    static QString resultText(const ActivityEntry& entry);

private:
    QTreeWidgetItem* makeItem(const ActivityEntry& entry) const;
    void insertNewest(const ActivityEntry& entry);
    void applyFilter();
    bool matches(const QTreeWidgetItem* item) const;
    void updateCount();

    std::function<void()> m_openFolder;
    QTreeWidget* m_list;
    QComboBox* m_kind;
    QComboBox* m_result;
    QPushButton* m_folder;
    QLabel* m_count;
    QPlainTextEdit* m_detailText;
    bool m_loaded = false;
    std::vector<ActivityEntry> m_early; // added before the log was read
};

} // namespace quorax
