#include "desktop/desktop_halt.h"
#include "ui/activity_window.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

using namespace quorax;

namespace {

// 2026-11-16 08:01:02 UTC plus n seconds: a day other than today.
std::chrono::system_clock::time_point at(int n)
{
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1794816062000 + n * 1000LL));
}

ActivityEntry entry(int n, const std::string& action, const std::string& field, const std::string& error = {},
                    std::int64_t exitCode = 0)
{
    DesktopCommand cmd;
    cmd.Action = action;
    cmd.RequestID = "r-" + std::to_string(n);
    cmd.Cmd = action == "shell_exec" ? field : "";
    cmd.URL = action == "open_url" ? field : "";
    cmd.Text = action == "type_text" || action == "clipboard_set" || action == "focus_window" ? field : "";
    cmd.X = action == "click" ? 100 : 0;
    cmd.Y = action == "click" ? 200 : 0;
    DesktopResult res;
    res.Error = error;
    res.ExitCode = exitCode;
    if (action == "screenshot") {
        res.Output = "Bild 1920x1080";
        res.Data = std::string(4000, 'A');
    }
    return makeActivityEntry(cmd, res, at(n), std::chrono::milliseconds(n * 10));
}

// One of every kind, in the order they happened.
std::vector<ActivityEntry> sample()
{
    return {
        entry(1, "screenshot", ""),
        entry(2, "click", ""),
        entry(3, "type_text", "Guten Morgen zusammen"),
        entry(4, "clipboard_set", "Hunter2!Geheim"),
        entry(5, "open_url", "https://example.org/wetter"),
        entry(6, "shell_exec",
              "find / -name '*.log' -mtime -1 -exec grep -l 'Fehler beim Verbinden mit dem Server' {} + | "
              "sort | "
              "uniq -c | sort -rn | head -n 20 > /tmp/fehlerbericht.txt"),
        entry(7, "shell_exec", "false", "", 1),
        entry(8, "focus_window", "Editor", "Fenster nicht gefunden: Editor"),
        entry(9, "shell_exec", "sleep 30", kDesktopHaltedError, 143),
    };
}

QStringList column(const ActivityWindow& w, int c)
{
    QStringList out;
    for (const QString& row : w.shownRows())
        out << row.split(QStringLiteral(" | ")).value(c);
    return out;
}

void saveShot(QWidget& w, const char* name)
{
    const QByteArray dir = qgetenv("ACTIVITY_SHOTS");
    QTest::qWait(50); // laid out at its size
    if (!dir.isEmpty())
        w.grab().save(QString::fromUtf8(dir) + '/' + name + ".png");
}

} // namespace

// The window "Aktivitäten" with entries of every kind: order, filters, details, live entries, its limit,
// the folder button and the names a screen reader reads.
class TstActivityWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("TZ", "Europe/Berlin");
        QuoraxTheme::install(*qApp);
    }

    // The user interface's element actions in short: text set into a field by its length, an action
    // by its answer, a failed one by its element, a tree by the window asked for.
    void elementActionsInShort_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("element");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("summary");
        QTest::newRow("text set") << "ui_set_text"
                                  << "e12"
                                  << "Grüße aus Köln"
                                  << "Text gesetzt: e12 (text „Eingabe“), 14 Zeichen"
                                  << ""
                                  << "14 Zeichen „Grü…“";
        QTest::newRow("clicked") << "ui_click"
                                 << "e7"
                                 << ""
                                 << "Aktion „click“ ausgeführt: e7 (push button „Senden“)"
                                 << ""
                                 << "Aktion „click“ ausgeführt: e7 (push button „Senden“)";
        QTest::newRow("refused") << "ui_click"
                                 << "e7"
                                 << ""
                                 << ""
                                 << "Element e7 gehört nicht zum letzten UI-Baum – ui_tree neu abrufen"
                                 << "Element e7";
        QTest::newRow("tree of the active window") << "ui_tree"
                                                   << ""
                                                   << ""
                                                   << "{\"elements\":[]}"
                                                   << ""
                                                   << "aktives Fenster";
        QTest::newRow("tree") << "ui_tree"
                              << ""
                              << "Editor"
                              << "{\"elements\":[]}"
                              << ""
                              << "Editor";
    }
    void elementActionsInShort()
    {
        QFETCH(QString, action);
        QFETCH(QString, element);
        QFETCH(QString, text);
        QFETCH(QString, output);
        QFETCH(QString, error);
        QFETCH(QString, summary);
        DesktopCommand cmd;
        cmd.Action = action.toStdString();
        cmd.Element = element.toStdString();
        cmd.Text = text.toStdString();
        DesktopResult res;
        res.Output = output.toStdString();
        res.Error = error.toStdString();
        const ActivityEntry e =
            makeActivityEntry(cmd, res, std::chrono::system_clock::now(), std::chrono::milliseconds(5));
        QCOMPARE(ActivityWindow::summary(e), summary);
        QVERIFY(!ActivityWindow::summary(e).contains(QStringLiteral("aus Köln")));
    }

    void newestFirstWithDetails()
    {
        ActivityWindow w({});
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(!w.loaded());
        QCOMPARE(w.list()->topLevelItem(0)->text(0), QStringLiteral("Wird geladen …"));
        w.setEntries(sample());
        QCOMPARE(column(w, 2),
                 (QStringList{"shell_exec", "focus_window", "shell_exec", "shell_exec", "open_url",
                              "clipboard_set", "type_text", "click", "screenshot"}));
        QCOMPARE(w.shownRows().first(), QStringLiteral("16.11. 09:01:11 | Shell | shell_exec | sleep 30 | "
                                                       "⛔ angehalten | 90 ms"));
        QCOMPARE(column(w, 3).mid(5),
                 (QStringList{"14 Zeichen", "21 Zeichen „Gut…“", "(100, 200)", "Bild 1920x1080"}));
        QCOMPARE(column(w, 4).mid(0, 3),
                 (QStringList{"⛔ angehalten", "✗ Fenster nicht gefunden: Editor", "✗ Exit-Code 1"}));

        // The long command in full in the details, which also say the decision.
        QTreeWidgetItem* longShell = w.list()->topLevelItem(3);
        QVERIFY(!longShell->isExpanded());
        w.list()->setCurrentItem(longShell);
        w.list()->setFocus();
        QTest::keyClick(w.list(), Qt::Key_Right); // expands, as with the mouse
        QVERIFY(longShell->isExpanded());
        const QStringList details = w.details(3);
        QVERIFY2(details.contains(QStringLiteral("Befehl: ") +
                                  QString::fromStdString(sample()[5].Args["cmd"].get<std::string>())),
                 qPrintable(details.join('\n')));
        QVERIFY(details.contains(QStringLiteral("Anfrage-ID: r-6")));
        QCOMPARE(w.selectedDetails(), details.join('\n')); // below the list, wrapped
        QVERIFY(details.contains(QStringLiteral("Exit-Code: 0")));
        QVERIFY(details.contains(QStringLiteral("Entscheidung: erlaubt")));
        QVERIFY(w.details(0).contains(QStringLiteral("Entscheidung: angehalten")));
        QVERIFY(w.details(5).contains(QStringLiteral("Textlänge (Zeichen): 14")));
        QVERIFY(w.details(8).contains(QStringLiteral("Bildgröße (Bytes): 3000")));
        w.resize(900, 560);
        saveShot(w, "activity-large");
        w.resize(440, 320);
        saveShot(w, "activity-small");
    }

    void filters_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("requests");
        QTest::newRow("all") << "Alle Arten"
                             << "alle"
                             << QStringList{"r-9", "r-8", "r-7", "r-6", "r-5", "r-4", "r-3", "r-2", "r-1"};
        QTest::newRow("screen") << "Bildschirm"
                                << "alle" << QStringList{"r-1"};
        QTest::newRow("mouse and keyboard") << "Maus und Tastatur"
                                            << "alle" << QStringList{"r-3", "r-2"};
        QTest::newRow("clipboard") << "Zwischenablage"
                                   << "alle" << QStringList{"r-4"};
        QTest::newRow("programs and pages") << "Programme und Webseiten"
                                            << "alle" << QStringList{"r-5"};
        QTest::newRow("shell") << "Shell"
                               << "alle" << QStringList{"r-9", "r-7", "r-6"};
        QTest::newRow("windows") << "Fenster"
                                 << "alle" << QStringList{"r-8"};
        QTest::newRow("succeeded") << "Alle Arten"
                                   << "erfolgreich" << QStringList{"r-6", "r-5", "r-4", "r-3", "r-2", "r-1"};
        QTest::newRow("failed") << "Alle Arten"
                                << "Fehler" << QStringList{"r-8", "r-7"};
        QTest::newRow("stopped") << "Alle Arten"
                                 << "angehalten" << QStringList{"r-9"};
        QTest::newRow("shell that failed") << "Shell"
                                           << "Fehler" << QStringList{"r-7"};
        QTest::newRow("nothing") << "Zwischenablage"
                                 << "angehalten" << QStringList{};
    }

    void filters()
    {
        QFETCH(QString, kind);
        QFETCH(QString, result);
        QFETCH(QStringList, requests);
        ActivityWindow w({});
        w.show();
        w.setEntries(sample());
        w.kindFilter()->setCurrentText(kind);
        w.resultFilter()->setCurrentText(result);
        QCOMPARE(w.kindFilter()->currentText(), kind);
        QCOMPARE(w.resultFilter()->currentText(), result);
        QStringList shown;
        for (int i = 0; i < static_cast<int>(w.shownRows().size()); ++i)
            shown << w.details(i).filter(QStringLiteral("Anfrage-ID: ")).value(0).mid(12);
        QCOMPARE(shown, requests);
        // A new entry that does not match stays hidden; one that matches comes on top.
        w.addEntry(entry(10, "shell_exec", "echo neu"));
        const bool newShown =
            (kind == "Alle Arten" || kind == "Shell") && (result == "alle" || result == "erfolgreich");
        QCOMPARE(int(w.shownRows().size()), int(requests.size()) + int(newShown));
        saveShot(w, QStringLiteral("activity-filter-%1").arg(QTest::currentDataTag()).toUtf8().constData());
    }

    // Commands the user's rules refused, or the user refused when asked, show as refused and have a
    // filter of their own; those the user allowed when asked succeed and say so in their details.
    void refusedAndAskedCommands()
    {
        ActivityWindow w({});
        w.show();
        std::vector<ActivityEntry> entries = sample();
        entries.push_back(
            entry(10, "shell_exec", "rm -r /tmp/x", "Vom Benutzer nicht erlaubt: Shell-Befehle"));
        entries.back().Decision = kDecisionRefused;
        entries.push_back(entry(11, "clipboard_get", "", "Vom Benutzer abgelehnt"));
        entries.back().Decision = kDecisionRefused;
        entries.push_back(entry(12, "shell_exec", "echo ja"));
        entries.back().Decision = kDecisionAsked;
        w.setEntries(entries);
        QCOMPARE(column(w, 4).mid(0, 3), (QStringList{"✓ erfolgreich", "✋ Vom Benutzer abgelehnt",
                                                      "✋ Vom Benutzer nicht erlaubt: Shell-Befehle"}));
        QVERIFY(w.details(0).contains(QStringLiteral("Entscheidung: nachgefragt")));
        QVERIFY(w.details(1).contains(QStringLiteral("Entscheidung: abgelehnt")));
        w.resultFilter()->setCurrentText(QStringLiteral("abgelehnt"));
        QCOMPARE(int(w.shownRows().size()), 2);
        w.resultFilter()->setCurrentText(QStringLiteral("Fehler"));
        QCOMPARE(column(w, 2), (QStringList{"focus_window", "shell_exec"}));
    }

    // Entries arrive while the window is open; those that came before the log was read are not shown
    // twice; the window keeps the newest kShown.
    void liveEntriesAndLimit()
    {
        ActivityWindow w({});
        w.show();
        const std::vector<ActivityEntry> loaded = sample();
        w.addEntry(loaded.back());              // recorded while the log was read, and in it
        w.addEntry(entry(20, "click", ""));     // recorded after the read
        QCOMPARE(int(w.shownRows().size()), 0); // still loading
        w.setEntries(loaded);
        QCOMPARE(int(w.shownRows().size()), 10);
        QVERIFY(w.details(0).contains(QStringLiteral("Anfrage-ID: r-20")));
        QVERIFY(w.details(1).contains(QStringLiteral("Anfrage-ID: r-9")));
        for (int i = 0; i < 600; ++i)
            w.addEntry(entry(100 + i, "shell_exec", "echo " + std::to_string(i)));
        QCOMPARE(int(w.shownRows().size()), int(ActivityWindow::kShown));
        QVERIFY(w.details(0).contains(QStringLiteral("Anfrage-ID: r-699")));
        QVERIFY(w.details(ActivityWindow::kShown - 1).contains(QStringLiteral("Anfrage-ID: r-200")));
    }

    void folderButtonAndNames()
    {
        int opened = 0;
        ActivityWindow w([&] { ++opened; });
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.setEntries(sample());
        QTest::mouseClick(w.folderButton(), Qt::LeftButton);
        QCOMPARE(opened, 1);

        QCOMPARE(w.windowTitle(), QStringLiteral("Aktivitäten"));
        // The controls as a screen reader finds them, by role and German name. On Linux a combo box's
        // accessible name is its current choice: the label it is the buddy of names it.
        QStringList named;
        const QList<QWidget*> widgets = w.findChildren<QWidget*>();
        for (QWidget* c : widgets) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c);
            if (a && (a->role() == QAccessible::PushButton || a->role() == QAccessible::Tree ||
                      a->role() == QAccessible::EditableText))
                named << a->text(QAccessible::Name);
            if (a && a->role() == QAccessible::ComboBox) {
                QStringList labels;
                for (const auto& [other, relation] : a->relations(QAccessible::Label))
                    labels << other->text(QAccessible::Name);
                named << QStringLiteral("%1 (%2)").arg(c->accessibleName(), labels.join(','));
            }
        }
        named.sort();
        QCOMPARE(named, (QStringList{"Angaben zum ausgewählten Eintrag", "Liste der Aktivitäten",
                                     "Nach Art filtern (Art:)", "Nach Ergebnis filtern (Ergebnis:)",
                                     "Ordner öffnen"}));
    }
};

QTEST_MAIN(TstActivityWindow)
#include "tst_activity_window.moc"
