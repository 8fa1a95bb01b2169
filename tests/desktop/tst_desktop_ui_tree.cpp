#include "core/json_reader.h"
#include "core/text.h"
#include "desktop/desktop.h"
#include "desktop/desktop_halt.h"
#include "desktop/ui_elements.h"
#include "platform/linux/x11_connection.h"
#include "support/a11y_bus.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <future>
#include <map>
#include <set>
#include <thread>

using namespace quorax;
using namespace quorax::test;

namespace {

// A window program that reports on standard output what happens to it, and answers requests on its
// standard input.
class ProbeProcess
{
public:
    ProbeProcess()
    {
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this] {
            while (m_proc.canReadLine())
                m_lines << QString::fromUtf8(m_proc.readLine()).trimmed();
        });
    }
    ~ProbeProcess() { stop(); }

    bool start(const QString& program, const QStringList& args, const QProcessEnvironment& env)
    {
        m_proc.setProcessEnvironment(env);
        m_proc.start(program, args);
        return m_proc.waitForStarted() && !waitFor(QStringLiteral("ready"), 20000).isEmpty();
    }
    void stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(3000)) {
            m_proc.kill();
            m_proc.waitForFinished(3000);
        }
    }

    // The first line so far that starts with prefix, removed from the record; waits up to ms for it.
    QString waitFor(const QString& prefix, int ms = 10000)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            for (int i = 0; i < m_lines.size(); ++i)
                if (m_lines[i].startsWith(prefix))
                    return m_lines.takeAt(i);
            if (deadline.hasExpired() || m_proc.state() == QProcess::NotRunning)
                return {};
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
    QString ask(const QString& request, const QString& answerPrefix)
    {
        m_proc.write((request + "\n").toUtf8());
        return waitFor(answerPrefix);
    }
    // The widget's rectangle in screen pixels, as the toolkit places it.
    QRect geometry(const QString& name)
    {
        const QStringList p = ask("geometry " + name, "geometry " + name + " ").split(' ');
        return p.size() == 6 ? QRect(p[2].toInt(), p[3].toInt(), p[4].toInt(), p[5].toInt()) : QRect();
    }
    void clearLines()
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        m_lines.clear();
    }

private:
    QProcess m_proc;
    QStringList m_lines;
};

DesktopCommand command(const std::string& action)
{
    DesktopCommand c;
    c.Action = action;
    c.RequestID = "r-" + action;
    return c;
}

// Runs the command on a worker thread, as the client does, while this thread keeps its event loop
// (and so the probes' output) going.
template <typename Fn>
DesktopResult offThread(Fn fn)
{
    std::packaged_task<DesktopResult()> task(std::move(fn));
    std::future<DesktopResult> result = task.get_future();
    std::thread worker(std::move(task));
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    return result.get();
}

const QString kGtkTitle = QString::fromUtf8("Quorax GTK-Probe – Bedienelemente");
const QString kQtTitle = QString::fromUtf8("Quorax Qt-Probe – Bedienelemente");

// An element of a tree by role and name; null when the tree has none.
const Json* elementOf(const Json& tree, const std::string& role, const QString& name)
{
    const auto it = tree.find("elements");
    if (it == tree.end() || !it->is_array())
        return nullptr;
    for (const Json& e : *it)
        if (e.value("role", "") == role && e.value("name", "") == name.toStdString())
            return &e;
    return nullptr;
}

QRect boxOf(const Json& e)
{
    const Json& b = e.at("box");
    return QRect(b.at(0).get<int>(), b.at(1).get<int>(), b.at(2).get<int>(), b.at(3).get<int>());
}

QStringList listOf(const Json& e, const char* key)
{
    QStringList out;
    if (const auto it = e.find(key); it != e.end())
        for (const Json& v : *it)
            out << QString::fromStdString(v.get<std::string>());
    return out;
}

std::size_t countOf(const Json& tree)
{
    return tree.value("elements", Json::array()).size();
}

// The client area of the X window (without the window manager's frame), in root pixels.
QRect clientArea(platform::WindowHandle window)
{
    std::shared_ptr<platform::X11Connection> x = platform::X11Connection::get();
    xcb_get_geometry_reply_t* g =
        xcb_get_geometry_reply(x->conn(), xcb_get_geometry(x->conn(), xcb_window_t(window)), nullptr);
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
        x->conn(), xcb_translate_coordinates(x->conn(), xcb_window_t(window), x->root(), 0, 0), nullptr);
    const QRect r = g && t ? QRect(t->dst_x, t->dst_y, g->width, g->height) : QRect();
    free(g);
    free(t);
    return r;
}

bool near(const QRect& a, const QRect& b)
{
    return std::abs(a.x() - b.x()) <= 1 && std::abs(a.y() - b.y()) <= 1 &&
           std::abs(a.width() - b.width()) <= 1 && std::abs(a.height() - b.height()) <= 1;
}

QString text(const Json& e, const char* key)
{
    return QString::fromStdString(e.value(key, std::string()));
}

const std::string kSample = "Grüße aus Köln – 10 €";

} // namespace

// The user-interface tree and the actions on its elements through AT-SPI, against real GTK 3 and Qt
// windows on an accessibility bus of the test's own.
class TstDesktopUiTree : public QObject
{
    Q_OBJECT

    AccessibilityBus m_bus;
    ProbeProcess m_gtk;
    ProbeProcess m_qt;
    UiElements m_ui;

    ProbeProcess& probe(const QString& which) { return which == "qt" ? m_qt : m_gtk; }
    QString titleOf(const QString& which) { return which == "qt" ? kQtTitle : kGtkTitle; }

    DesktopResult run(const DesktopCommand& c)
    {
        return offThread([this, c] { return DesktopExecute(c, nullptr, &m_ui); });
    }
    // The window's tree, as JSON; fails the test on an error.
    Json tree(const QString& title, std::int64_t maxElements = 0, std::int64_t scale = 0)
    {
        DesktopCommand c = command("ui_tree");
        c.Text = title.toStdString();
        c.MaxElements = maxElements;
        c.ScaleWidth = c.ScaleHeight = scale;
        const DesktopResult r = run(c);
        if (!r.Error.empty())
            qWarning("ui_tree: %s", r.Error.c_str());
        const Json j = parseJson(r.Output);
        return j.is_object() ? j : Json::object();
    }
    DesktopResult act(const std::string& action, const std::string& id, const std::string& text = {})
    {
        DesktopCommand c = command(action);
        c.Element = id;
        c.Text = text;
        return run(c);
    }
    QPoint pointer()
    {
        const QStringList p = QString::fromStdString(run(command("cursor_position")).Output)
                                  .section('(', 1)
                                  .section(')', 0, 0)
                                  .split(',');
        return p.size() == 2 ? QPoint(p[0].toInt(), p[1].toInt()) : QPoint(-1, -1);
    }
    // Brings the window to the front and waits until the window manager has made it the active one.
    void focus(const QString& title)
    {
        DesktopCommand c = command("focus_window");
        c.Text = title.toStdString();
        QVERIFY(run(c).Error.empty());
        platform::WindowSystem& ws = platform::nativeDesktopPlatform().windows;
        QTRY_COMPARE_WITH_TIMEOUT(ws.foreground(), findWindow(ws, title.toStdString()), 10000);
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_bus.start(&error), qPrintable(error));
        QVERIFY(m_gtk.start(QStringLiteral("/usr/bin/python3"),
                            {QStringLiteral(GTK_PROBE_SCRIPT), kGtkTitle, "100", "80", "520", "420"},
                            m_bus.environment()));
        QProcessEnvironment qtEnv = m_bus.environment();
        qtEnv.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        QVERIFY(m_qt.start(QStringLiteral(QT_PROBE_PROGRAM), {kQtTitle, "700", "80", "400", "420"}, qtEnv));
        QTRY_VERIFY_WITH_TIMEOUT(
            findWindow(platform::nativeDesktopPlatform().windows, kGtkTitle.toStdString()) != 0, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(
            findWindow(platform::nativeDesktopPlatform().windows, kQtTitle.toStdString()) != 0, 15000);
        // The pointer rests away from both windows.
        DesktopCommand move = command("mouse_move");
        move.X = 1800;
        move.Y = 1000;
        QVERIFY(run(move).Error.empty());
    }

    // The window's own element heads the tree: its box is the window as the X server has it (GTK
    // reports the frame, Qt the client area), and the JSON names the window and its program. Ids are
    // unique, every parent comes before its children, and what is not on the screen is left out.
    void rootIsTheWindow_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("app");
        QTest::addColumn<bool>("frame");
        QTest::newRow("GTK") << "gtk"
                             << "frame"
                             << "a11y_probe_gtk.py" << true;
        QTest::newRow("Qt") << "qt"
                            << "filler"
                            << "a11y_probe_qt" << false;
    }
    void rootIsTheWindow()
    {
        QFETCH(QString, which);
        QFETCH(QString, role);
        QFETCH(QString, app);
        QFETCH(bool, frame);
        const Json t = tree(titleOf(which));
        QVERIFY2(countOf(t) > 5, t.dump().c_str());
        QCOMPARE(text(t.at("window"), "title"), titleOf(which));
        QCOMPARE(text(t.at("window"), "app"), app);
        QCOMPARE(t.at("truncated").get<bool>(), false);
        const Json& root = t.at("elements").at(0);
        QCOMPARE(text(root, "role"), role);
        QCOMPARE(text(root, "name"), titleOf(which));
        QVERIFY(!root.contains("parent"));
        platform::WindowSystem& ws = platform::nativeDesktopPlatform().windows;
        const platform::WindowHandle w = findWindow(ws, titleOf(which).toStdString());
        const platform::WindowRect outer = ws.rect(w);
        const QRect expected =
            frame ? QRect(outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top)
                  : clientArea(w);
        QVERIFY2(near(boxOf(root), expected), qPrintable(QStringLiteral("%1 %2 %3 %4")
                                                             .arg(boxOf(root).x())
                                                             .arg(boxOf(root).y())
                                                             .arg(expected.x())
                                                             .arg(expected.y())));

        std::set<std::string> ids;
        for (const Json& e : t.at("elements")) {
            if (e.contains("parent"))
                QVERIFY2(ids.contains(e.at("parent").get<std::string>()), e.dump().c_str());
            QVERIFY2(ids.insert(e.at("id").get<std::string>()).second, e.dump().c_str());
        }
        for (const char* hidden : {"Versteckt", "Öffnen", "Beenden"})
            QVERIFY2(elementOf(t, "push button", QString::fromUtf8(hidden)) == nullptr &&
                         elementOf(t, "menu item", QString::fromUtf8(hidden)) == nullptr,
                     hidden);
    }

    // Roles, names, states, actions and boxes as the toolkits place the widgets (within a pixel).
    void elementsMatchTheWidgets_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<bool>("exact"); // else the box lies within the widget (Qt's check box: its
                                         // indicator and text)
        const QStringList button{"focusable", "enabled"};
        QTest::newRow("GTK button") << "gtk"
                                    << "push button"
                                    << "Senden" << button << QStringList{"click"} << true;
        QTest::newRow("GTK second button") << "gtk"
                                           << "push button"
                                           << "Abbrechen" << button << QStringList{"click"} << true;
        QTest::newRow("GTK entry") << "gtk"
                                   << "text"
                                   << "Eingabe" << QStringList{"focusable", "enabled", "editable"}
                                   << QStringList{"activate"} << true;
        QTest::newRow("GTK check box") << "gtk"
                                       << "check box"
                                       << "Merken" << button << QStringList{"click"} << true;
        QTest::newRow("GTK label") << "gtk"
                                   << "label"
                                   << "Bereit" << QStringList{"enabled"} << QStringList{} << true;
        QTest::newRow("GTK list") << "gtk"
                                  << "list box"
                                  << "Obst" << QStringList{"enabled"} << QStringList{} << true;
        QTest::newRow("GTK list row")
            << "gtk"
            << "list item"
            << "Birnen" << QStringList{"focusable", "enabled", "selectable"} << QStringList{} << true;
        QTest::newRow("GTK menu") << "gtk"
                                  << "menu"
                                  << "Datei" << QStringList{"enabled", "selectable"} << QStringList{"click"}
                                  << true;
        QTest::newRow("Qt button") << "qt"
                                   << "push button"
                                   << "Senden" << button << QStringList{"press", "setfocus"} << true;
        QTest::newRow("Qt line edit") << "qt"
                                      << "text"
                                      << "Eingabe" << QStringList{"focusable", "enabled", "editable"}
                                      << QStringList{"setfocus"} << true;
        QTest::newRow("Qt check box") << "qt"
                                      << "check box"
                                      << "Merken" << button << QStringList{"toggle", "setfocus"} << false;
        QTest::newRow("Qt label") << "qt"
                                  << "label"
                                  << "Farbfeld" << QStringList{"enabled", "read-only"} << QStringList{}
                                  << true;
        QTest::newRow("Qt list") << "qt"
                                 << "list"
                                 << "Obst" << QStringList{"focusable", "enabled"} << QStringList{} << true;
    }
    void elementsMatchTheWidgets()
    {
        QFETCH(QString, which);
        QFETCH(QString, role);
        QFETCH(QString, name);
        QFETCH(QStringList, states);
        QFETCH(QStringList, actions);
        QFETCH(bool, exact);
        const Json t = tree(titleOf(which));
        const Json* e = elementOf(t, role.toStdString(), name);
        QVERIFY2(e, t.dump().c_str());
        for (const QString& s : states)
            QVERIFY2(listOf(*e, "states").contains(s), e->dump().c_str());
        QCOMPARE(listOf(*e, "actions"), actions);
        const QRect widget = probe(which).geometry(name);
        QVERIFY(widget.isValid());
        const QRect box = boxOf(*e);
        if (exact)
            QVERIFY2(near(box, widget), e->dump().c_str());
        else
            QVERIFY2(widget.adjusted(-1, -1, 1, 1).contains(box) && box.width() > 10, e->dump().c_str());
    }

    // A box names the pixels of the screenshot that show the element, also in a scaled picture.
    void boxesAreTheScreenshotsPixels_data()
    {
        QTest::addColumn<int>("scale");
        QTest::newRow("screen") << 0;
        QTest::newRow("scaled to 960") << 960;
        QTest::newRow("scaled to 700") << 700;
    }
    void boxesAreTheScreenshotsPixels()
    {
        QFETCH(int, scale);
        focus(kQtTitle);
        const Json plain = tree(kQtTitle);
        const Json scaled = tree(kQtTitle, 0, scale);
        QCOMPARE(countOf(scaled), countOf(plain));
        const int pictureWidth = scale ? scale : 1920;
        const int pictureHeight = scale ? 1080 * scale / 1920 : 1080;
        for (std::size_t i = 0; i < countOf(plain); ++i) {
            const QRect s = boxOf(plain.at("elements").at(i));
            const QRect p = boxOf(scaled.at("elements").at(i));
            // The cells of the picture that the first and the last screen pixel fall in.
            const int x0 = s.x() * pictureWidth / 1920, y0 = s.y() * pictureHeight / 1080;
            const int x1 = (s.x() + s.width() - 1) * pictureWidth / 1920 + 1;
            const int y1 = (s.y() + s.height() - 1) * pictureHeight / 1080 + 1;
            QCOMPARE(p, QRect(x0, y0, x1 - x0, y1 - y0));
        }

        DesktopCommand shot = command("screenshot");
        shot.ScaleWidth = shot.ScaleHeight = scale;
        const DesktopResult r = run(shot);
        QVERIFY2(r.Error.empty(), r.Error.c_str());
        QImage img;
        QVERIFY(img.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(r.Data)), "PNG"));
        QCOMPARE(img.size(), QSize(pictureWidth, pictureHeight));
        const Json* swatch = elementOf(scaled, "label", QStringLiteral("Farbfeld"));
        QVERIFY(swatch);
        const QRect box = boxOf(*swatch);
        const auto green = [&](int x, int y) {
            const QColor c = img.pixelColor(x, y);
            return c.green() > 150 && c.red() < 60 && c.blue() < 60;
        };
        // Inside (the edge cells mix with the neighbours in a scaled picture) it is the swatch's
        // colour; the pixels around it are not.
        for (int y = box.top() + 1; y < box.bottom(); ++y)
            for (int x = box.left() + 1; x < box.right(); ++x)
                QVERIFY2(green(x, y), qPrintable(QStringLiteral("(%1,%2) in %3,%4 %5x%6")
                                                     .arg(x)
                                                     .arg(y)
                                                     .arg(box.x())
                                                     .arg(box.y())
                                                     .arg(box.width())
                                                     .arg(box.height())));
        for (int x = box.left() - 1; x <= box.right() + 1; ++x) {
            QVERIFY(!green(x, box.top() - 1));
            QVERIFY(!green(x, box.bottom() + 1));
        }
        for (int y = box.top(); y <= box.bottom(); ++y) {
            QVERIFY(!green(box.left() - 1, y));
            QVERIFY(!green(box.right() + 1, y));
        }
    }

    // ui_click carries out the element's own action: the program reacts as to a click, and the pointer
    // stays where it was.
    void clickActsWithoutThePointer_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("reported");
        QTest::newRow("GTK button") << "gtk"
                                    << "push button"
                                    << "Senden"
                                    << "click"
                                    << "clicked Senden";
        QTest::newRow("GTK second button") << "gtk"
                                           << "push button"
                                           << "Abbrechen"
                                           << "click"
                                           << "clicked Abbrechen";
        QTest::newRow("GTK check box") << "gtk"
                                       << "check box"
                                       << "Merken"
                                       << "click"
                                       << "toggled Merken 1";
        QTest::newRow("Qt button") << "qt"
                                   << "push button"
                                   << "Senden"
                                   << "press"
                                   << "clicked Senden";
        QTest::newRow("Qt check box") << "qt"
                                      << "check box"
                                      << "Merken"
                                      << "toggle"
                                      << "toggled Merken 1";
    }
    void clickActsWithoutThePointer()
    {
        QFETCH(QString, which);
        QFETCH(QString, role);
        QFETCH(QString, name);
        QFETCH(QString, action);
        QFETCH(QString, reported);
        const QPoint before = pointer();
        QCOMPARE(before, QPoint(1800, 1000));
        const Json t = tree(titleOf(which));
        const Json* e = elementOf(t, role.toStdString(), name);
        QVERIFY2(e, t.dump().c_str());
        const std::string id = e->at("id").get<std::string>();
        probe(which).clearLines();
        const DesktopResult r = act("ui_click", id);
        QCOMPARE(QString::fromStdString(r.Error), QString());
        QCOMPARE(QString::fromStdString(r.Output), QStringLiteral("Aktion „%1“ ausgeführt: %2 (%3 „%4“)")
                                                       .arg(action, QString::fromStdString(id), role, name));
        QCOMPARE(probe(which).waitFor(reported), reported);
        QCOMPARE(pointer(), before);
    }

    // A menu opens by its action; its items are then on the screen, in a new tree, and are chosen the
    // same way.
    void menuOpensAndItsItemRuns()
    {
        const Json closed = tree(kGtkTitle);
        QVERIFY(!elementOf(closed, "menu item", QStringLiteral("Öffnen")));
        const Json* menu = elementOf(closed, "menu", QStringLiteral("Datei"));
        QVERIFY(menu);
        QVERIFY(act("ui_click", menu->at("id").get<std::string>()).Error.empty());
        const Json* item = nullptr;
        Json open;
        QTRY_VERIFY_WITH_TIMEOUT(
            (open = tree(kGtkTitle), item = elementOf(open, "menu item", QStringLiteral("Öffnen"))), 10000);
        m_gtk.clearLines();
        const DesktopResult r = act("ui_click", item->at("id").get<std::string>());
        QVERIFY2(r.Error.empty(), r.Error.c_str());
        QCOMPARE(m_gtk.waitFor("menu "), QStringLiteral("menu Öffnen"));
    }

    // ui_set_text puts the text exactly, whatever its characters; the next tree shows it as the value.
    void setTextPutsTheExactText_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("GTK entry") << "gtk";
        QTest::newRow("Qt line edit") << "qt";
    }
    void setTextPutsTheExactText()
    {
        QFETCH(QString, which);
        const Json t = tree(titleOf(which));
        const Json* e = elementOf(t, "text", QStringLiteral("Eingabe"));
        QVERIFY(e);
        const std::string id = e->at("id").get<std::string>();
        probe(which).clearLines();
        const DesktopResult r = act("ui_set_text", id, kSample);
        QCOMPARE(QString::fromStdString(r.Error), QString());
        QCOMPARE(
            QString::fromStdString(r.Output),
            QStringLiteral("Text gesetzt: %1 (text „Eingabe“), 21 Zeichen").arg(QString::fromStdString(id)));
        const QString hex = QString::fromLatin1(QByteArray::fromStdString(kSample).toHex());
        QCOMPARE(probe(which).waitFor("entry " + hex), "entry " + hex);
        const Json after = tree(titleOf(which));
        QCOMPARE(text(*elementOf(after, "text", QStringLiteral("Eingabe")), "value").toStdString(), kSample);
    }

    void focusAndSelect()
    {
        // Focus: the field has it afterwards, and its window comes forward with it.
        for (const QString& which : {QStringLiteral("gtk"), QStringLiteral("qt")}) {
            focus(titleOf(which == "qt" ? "gtk" : "qt"));
            const Json t = tree(titleOf(which));
            const Json* e = elementOf(t, "text", QStringLiteral("Eingabe"));
            QVERIFY(e && !listOf(*e, "states").contains("focused"));
            const DesktopResult r = act("ui_focus", e->at("id").get<std::string>());
            QVERIFY2(r.Error.empty(), r.Error.c_str());
            QTRY_VERIFY_WITH_TIMEOUT(
                listOf(*elementOf(tree(titleOf(which)), "text", QStringLiteral("Eingabe")), "states")
                    .contains("focused"),
                10000);
            QCOMPARE(platform::nativeDesktopPlatform().windows.foreground(),
                     findWindow(platform::nativeDesktopPlatform().windows, titleOf(which).toStdString()));
        }
        // Select: the list's row is chosen, as the list reports.
        const Json t = tree(kGtkTitle);
        const Json* row = elementOf(t, "list item", QStringLiteral("Birnen"));
        QVERIFY(row);
        m_gtk.clearLines();
        const DesktopResult r = act("ui_select", row->at("id").get<std::string>());
        QCOMPARE(QString::fromStdString(r.Error), QString());
        QCOMPARE(m_gtk.waitFor("selected "), QStringLiteral("selected Birnen"));
        QTRY_VERIFY_WITH_TIMEOUT(
            listOf(*elementOf(tree(kGtkTitle), "list item", QStringLiteral("Birnen")), "states")
                .contains("selected"),
            10000);
    }

    // An action an element does not offer is answered with what it does offer.
    void unsupportedActionNamesTheElementsActions_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("error"); // after "Element eN (role „name“) "
        QTest::newRow("click a label") << "gtk"
                                       << "label"
                                       << "Bereit"
                                       << "ui_click"
                                       << "kann ui_click nicht – Aktionen des Elements: keine; möglich: "
                                          "ui_scroll_into_view";
        QTest::newRow("text into a button")
            << "gtk"
            << "push button"
            << "Senden"
            << "ui_set_text"
            << "kann ui_set_text nicht – Aktionen des Elements: click; möglich: "
               "ui_click, ui_focus, ui_scroll_into_view";
        QTest::newRow("select a check box")
            << "gtk"
            << "check box"
            << "Merken"
            << "ui_select"
            << "kann ui_select nicht – Aktionen des Elements: click; möglich: "
               "ui_click, ui_focus, ui_scroll_into_view";
        QTest::newRow("click a Qt line edit")
            << "qt"
            << "text"
            << "Eingabe"
            << "ui_click"
            << "kann ui_click nicht – Aktionen des Elements: setfocus; möglich: "
               "ui_focus, ui_set_text, ui_scroll_into_view";
    }
    void unsupportedActionNamesTheElementsActions()
    {
        QFETCH(QString, which);
        QFETCH(QString, role);
        QFETCH(QString, name);
        QFETCH(QString, action);
        QFETCH(QString, error);
        const Json t = tree(titleOf(which));
        const Json* e = elementOf(t, role.toStdString(), name);
        QVERIFY(e);
        const QString id = text(*e, "id");
        probe(which).clearLines();
        const DesktopResult r = act(action.toStdString(), id.toStdString(), "nie");
        QCOMPARE(QString::fromStdString(r.Error),
                 QStringLiteral("Element %1 (%2 „%3“) %4").arg(id, role, name, error));
        QVERIFY(r.Output.empty());
        QCOMPARE(probe(which).waitFor("", 300), QString());
    }

    // An element partly outside what a scrolled area shows is scrolled to: by the toolkit's own request,
    // or (GTK 3 has none) by giving it the focus. One that can do neither says so. (Rows wholly outside
    // are not on the screen and not in the tree.)
    void scrollIntoView()
    {
        focus(kGtkTitle);
        const Json before = tree(kGtkTitle);
        const Json* area = elementOf(before, "scroll pane", QStringLiteral("Verlauf"));
        const Json* row = elementOf(before, "list item", QStringLiteral("Zeile 3"));
        QVERIFY2(area && row, before.dump().c_str());
        QVERIFY2(!boxOf(*area).contains(boxOf(*row)), row->dump().c_str());
        const DesktopResult r = act("ui_scroll_into_view", text(*row, "id").toStdString());
        QCOMPARE(QString::fromStdString(r.Error), QString());
        QCOMPARE(
            QString::fromStdString(r.Output),
            QStringLiteral("In den sichtbaren Bereich gescrollt: %1 (list item „Zeile 3“) – über den Fokus")
                .arg(text(*row, "id")));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const Json after = tree(kGtkTitle);
                const Json* a = elementOf(after, "scroll pane", QStringLiteral("Verlauf"));
                const Json* e = elementOf(after, "list item", QStringLiteral("Zeile 3"));
                return a && e && boxOf(*a).contains(boxOf(*e));
            }(),
            10000);

        const Json qt = tree(kQtTitle);
        const Json* swatch = elementOf(qt, "label", QStringLiteral("Farbfeld"));
        QVERIFY(swatch);
        QCOMPARE(QString::fromStdString(act("ui_scroll_into_view", text(*swatch, "id").toStdString()).Error),
                 QStringLiteral("Element %1 (label „Farbfeld“): kein Scrollen möglich (das Programm bietet "
                                "ScrollTo hier nicht an)")
                     .arg(text(*swatch, "id")));
    }

    // Without a title the tree is the active window's; the whole desktop lists the programs and their
    // windows (to a depth), and its elements are acted on the same way.
    void activeWindowAndDesktop()
    {
        for (const QString& which : {QStringLiteral("qt"), QStringLiteral("gtk")}) {
            focus(titleOf(which));
            QCOMPARE(text(tree(QString()).at("window"), "title"), titleOf(which));
        }

        DesktopCommand c = command("ui_tree");
        c.Scope = "Desktop";
        DesktopResult r = run(c);
        QVERIFY2(r.Error.empty(), r.Error.c_str());
        Json desktop = parseJson(r.Output);
        QCOMPARE(text(desktop, "scope"), QStringLiteral("desktop"));
        QVERIFY(!desktop.contains("window"));
        const auto depths = [](const Json& t) {
            std::map<std::string, int> depth;
            int deepest = 0;
            for (const Json& e : t.at("elements")) {
                const int d = e.contains("parent") ? depth.at(e.at("parent").get<std::string>()) + 1 : 0;
                depth[e.at("id").get<std::string>()] = d;
                deepest = std::max(deepest, d);
            }
            return deepest;
        };
        for (const char* app : {"a11y_probe_gtk.py", "a11y_probe_qt"})
            QVERIFY2(elementOf(desktop, "application", QString::fromUtf8(app)), app);
        const Json* gtkWindow = elementOf(desktop, "frame", kGtkTitle);
        QVERIFY(gtkWindow);
        QCOMPARE(text(*gtkWindow, "parent"),
                 text(*elementOf(desktop, "application", "a11y_probe_gtk.py"), "id"));
        QCOMPARE(depths(desktop), 1);

        c.Depth = 5;
        r = run(c);
        desktop = parseJson(r.Output);
        QCOMPARE(depths(desktop), 4);
        // The GTK window's button, four levels down.
        std::map<std::string, std::string> parentOf;
        for (const Json& e : desktop.at("elements"))
            parentOf[e.at("id").get<std::string>()] = e.value("parent", std::string());
        const std::string gtkFrame = text(*elementOf(desktop, "frame", kGtkTitle), "id").toStdString();
        std::string button;
        for (const Json& e : desktop.at("elements"))
            if (e.value("role", "") == "push button" && e.value("name", "") == "Senden") {
                std::string up = e.at("id").get<std::string>();
                while (!up.empty() && up != gtkFrame)
                    up = parentOf[up];
                if (!up.empty())
                    button = e.at("id").get<std::string>();
            }
        QVERIFY(!button.empty());
        m_gtk.clearLines();
        r = act("ui_click", button);
        QVERIFY2(r.Error.empty(), r.Error.c_str());
        QCOMPARE(m_gtk.waitFor("clicked"), QStringLiteral("clicked Senden"));

        c.Scope = "Bildschirm";
        QCOMPARE(QString::fromStdString(run(c).Error),
                 QStringLiteral("unbekannter Bereich (scope): \"Bildschirm\" – \"window\" oder \"desktop\""));
    }

    // A large window's tree is cut at the element budget (400 unless asked otherwise, at most 2000) and
    // its texts at the text budget, and the JSON says so; what is listed still has its parents.
    void budgetsCutALargeTree()
    {
        const QString title = QString::fromUtf8("Quorax GTK-Probe – groß");
        ProbeProcess big;
        QVERIFY(big.start(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral(GTK_PROBE_SCRIPT), title, "40", "40", "900", "700", "480"},
                          m_bus.environment()));
        QTRY_VERIFY_WITH_TIMEOUT(
            findWindow(platform::nativeDesktopPlatform().windows, title.toStdString()) != 0, 15000);
        const auto parentsListed = [](const Json& t) {
            std::set<std::string> ids;
            for (const Json& e : t.at("elements")) {
                if (e.contains("parent") && !ids.contains(e.at("parent").get<std::string>()))
                    return false;
                ids.insert(e.at("id").get<std::string>());
            }
            return true;
        };

        Json t = tree(title);
        QCOMPARE(countOf(t), kUiTreeDefaultElements);
        QCOMPARE(t.at("truncated").get<bool>(), true);
        QVERIFY(parentsListed(t));
        t = tree(title, 25);
        QCOMPARE(countOf(t), std::size_t(25));
        QCOMPARE(t.at("truncated").get<bool>(), true);
        QVERIFY(parentsListed(t));

        // All of it: more than 500 elements, below the cap; the fields' long texts are cut one by one
        // and together.
        t = tree(title, 5000);
        QVERIFY2(countOf(t) > 500 && countOf(t) < kUiTreeMaxElements,
                 qPrintable(QString::number(countOf(t))));
        QCOMPARE(t.at("truncated").get<bool>(), true);
        std::size_t fields = 0, withValue = 0, chars = 0;
        for (const Json& e : t.at("elements")) {
            if (!text(e, "name").startsWith(QStringLiteral("Feld ")))
                continue;
            ++fields;
            if (!e.contains("value"))
                continue;
            ++withValue;
            const std::string v = e.at("value").get<std::string>();
            QCOMPARE(utf8Length(v), kUiValueChars + 1);
            QVERIFY(v.ends_with("…"));
            chars += utf8Length(v);
        }
        QCOMPARE(fields, std::size_t(60));
        QVERIFY2(withValue > 0 && withValue < fields, qPrintable(QString::number(withValue)));
        QVERIFY(chars <= kUiTextBudget);
        big.stop();
    }

    // An id that is not of the last tree, or whose element changed or went, is refused with the
    // request for a new tree; nothing happens in the window.
    void staleIdsAreRefused_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("error"); // %1: the id
        QTest::newRow("tree taken again")
            << "again"
            << "Element %1 gehört nicht zum letzten UI-Baum – ui_tree neu abrufen";
        QTest::newRow("id of no tree") << "unknown"
                                       << "Element %1 gehört nicht zum letzten UI-Baum – ui_tree neu abrufen";
        QTest::newRow("element removed")
            << "destroy"
            << "Element %1 (push button „Abbrechen“) ist nicht mehr da oder hat sich verändert – "
               "ui_tree neu abrufen";
        QTest::newRow("element hidden")
            << "hide"
            << "Element %1 (check box „Merken“) ist nicht mehr da oder hat sich verändert – ui_tree neu "
               "abrufen";
        QTest::newRow("window renamed") << "title"
                                        << "Element %1 (frame „Quorax GTK-Probe – Bedienelemente“) ist nicht "
                                           "mehr da oder hat sich verändert – "
                                           "ui_tree neu abrufen";
        QTest::newRow("program ended")
            << "closed"
            << "Element %1 (push button „Senden“) ist nicht mehr da oder hat sich verändert – ui_tree "
               "neu abrufen";
        QTest::newRow("not an id")
            << "name"
            << "Element „Senden“ unbekannt – eine Id wie „e12“ aus dem letzten ui_tree angeben";
        QTest::newRow("no id")
            << "empty"
            << "kein Element (element) angegeben – eine Id wie „e12“ aus dem letzten ui_tree";
        QTest::newRow("no tree yet") << "fresh"
                                     << "Noch kein UI-Baum – zuerst ui_tree abrufen";
    }
    void staleIdsAreRefused()
    {
        QFETCH(QString, how);
        QFETCH(QString, error);
        ProbeProcess other;
        const QString otherTitle = QString::fromUtf8("Quorax GTK-Probe – kurz");
        if (how == "closed") {
            QVERIFY(other.start(QStringLiteral("/usr/bin/python3"),
                                {QStringLiteral(GTK_PROBE_SCRIPT), otherTitle, "300", "300", "300", "300"},
                                m_bus.environment()));
            QTRY_VERIFY_WITH_TIMEOUT(
                findWindow(platform::nativeDesktopPlatform().windows, otherTitle.toStdString()) != 0, 15000);
        }
        ProbeProcess& p = how == "closed" ? other : m_gtk;
        const Json t = tree(how == "closed" ? otherTitle : kGtkTitle);
        const std::map<QString, std::pair<std::string, QString>> target{
            {"destroy", {"push button", "Abbrechen"}},
            {"hide", {"check box", "Merken"}},
            {"title", {"frame", kGtkTitle}}};
        const auto [role, name] =
            target.contains(how) ? target.at(how) : std::pair<std::string, QString>{"push button", "Senden"};
        const Json* e = elementOf(t, role, name);
        QVERIFY2(e, t.dump().c_str());
        std::string id = e->at("id").get<std::string>();
        UiElements fresh;
        UiElements* ui = &m_ui;
        if (how == "again")
            (void)tree(kGtkTitle);
        else if (how == "unknown")
            id = "e999999999";
        else if (how == "destroy")
            QVERIFY(!p.ask("destroy Abbrechen", "destroyed").isEmpty());
        else if (how == "hide")
            QVERIFY(!p.ask("hide Merken", "hidden").isEmpty());
        else if (how == "title")
            QVERIFY(!p.ask(QStringLiteral("title Quorax GTK-Probe – umbenannt"), "titled").isEmpty());
        else if (how == "closed")
            other.stop();
        else if (how == "name")
            id = "Senden";
        else if (how == "empty")
            id = "";
        else if (how == "fresh")
            ui = &fresh;
        p.clearLines();
        DesktopCommand c = command("ui_click");
        c.Element = id;
        const DesktopResult r = offThread([ui, c] { return DesktopExecute(c, nullptr, ui); });
        QCOMPARE(QString::fromStdString(r.Error), error.arg(QString::fromStdString(id)));
        QCOMPARE(p.waitFor("clicked", 300), QString());
        if (how == "title")
            QVERIFY(!p.ask("title " + kGtkTitle, "titled").isEmpty());
    }

    // A window whose program has no accessibility (a bare X window) gives an empty list with a note,
    // not an error.
    void windowWithoutAccessibility()
    {
        const QByteArray title = QString::fromUtf8("Quorax X-Fenster – ohne Toolkit").toUtf8();
        xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(conn));
        auto closeConn = qScopeGuard([conn] { xcb_disconnect(conn); });
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        const xcb_window_t w = xcb_generate_id(conn);
        const std::uint32_t white = screen->white_pixel;
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 1200, 600, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &white);
        const auto atom = [conn](const char* name) {
            xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
                conn, xcb_intern_atom(conn, 0, std::uint16_t(strlen(name)), name), nullptr);
            const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
            free(r);
            return a;
        };
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            std::uint32_t(title.size()), title.constData());
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            std::uint32_t(title.size()), title.constData());
        xcb_map_window(conn, w);
        xcb_flush(conn);
        QTRY_VERIFY_WITH_TIMEOUT(
            findWindow(platform::nativeDesktopPlatform().windows, title.toStdString()) != 0, 15000);

        DesktopCommand c = command("ui_tree");
        c.Text = "ohne Toolkit";
        const DesktopResult r = run(c);
        QCOMPARE(QString::fromStdString(r.Error), QString());
        const Json t = parseJson(r.Output);
        QCOMPARE(text(t.at("window"), "title"), QString::fromUtf8(title));
        QCOMPARE(countOf(t), std::size_t(0));
        QCOMPARE(t.at("truncated").get<bool>(), false);
        QCOMPARE(text(t, "note"),
                 QStringLiteral("Das Fenster bietet keine Bedienelemente über die "
                                "Barrierefreiheits-Schnittstelle (AT-SPI) an – Screenshot und "
                                "Koordinaten verwenden"));
        xcb_destroy_window(conn, w);
        xcb_flush(conn);
    }

    // While desktop automation is halted the tree and the actions are refused, and nothing happens in
    // the window; once resumed the same command runs.
    void haltedRefuses_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("reported");
        QTest::newRow("ui_click") << "ui_click"
                                  << "clicked Senden";
        QTest::newRow("ui_set_text") << "ui_set_text"
                                     << "entry " + QString::fromLatin1(QByteArray("angehalten?").toHex());
        QTest::newRow("ui_tree") << "ui_tree"
                                 << "";
    }
    void haltedRefuses()
    {
        QFETCH(QString, action);
        QFETCH(QString, reported);
        const Json t = tree(kGtkTitle);
        const std::string id =
            text(*elementOf(t, action == "ui_set_text" ? "text" : "push button",
                            action == "ui_set_text" ? QStringLiteral("Eingabe") : QStringLiteral("Senden")),
                 "id")
                .toStdString();
        DesktopCommand c = command(action.toStdString());
        c.Element = id;
        c.Text = action == "ui_tree" ? kGtkTitle.toStdString() : "angehalten?";
        DesktopHalt halt(platform::nativeDesktopPlatform().input);
        const DesktopExecutor execute = [this](const DesktopCommand& cmd, DoneSignal* cancel) {
            return DesktopExecute(cmd, cancel, &m_ui);
        };
        QVERIFY(halt.halt());
        m_gtk.clearLines();
        DesktopResult r = offThread([&] { return halt.run(c, nullptr, execute); });
        QCOMPARE(r.Error, std::string(kDesktopHaltedError));
        QVERIFY(r.Output.empty());
        QCOMPARE(m_gtk.waitFor("", 300), QString());

        QVERIFY(halt.resume());
        if (action == "ui_tree") {
            // The refused tree did not replace the last one: its ids still act.
            QVERIFY(act("ui_click", id).Error.empty());
            QCOMPARE(m_gtk.waitFor("clicked Senden"), QStringLiteral("clicked Senden"));
        }
        r = offThread([&] { return halt.run(c, nullptr, execute); });
        QCOMPARE(QString::fromStdString(r.Error), QString());
        if (action == "ui_tree")
            QCOMPARE(countOf(parseJson(r.Output)), countOf(t));
        else
            QCOMPARE(m_gtk.waitFor(reported), reported);
    }

    void cleanupTestCase()
    {
        m_gtk.stop();
        m_qt.stop();
        m_bus.stop();
    }
};

QTEST_MAIN(TstDesktopUiTree)
#include "tst_desktop_ui_tree.moc"
