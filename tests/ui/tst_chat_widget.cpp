#include "support/message_clock.h"
#include "ui/chat_background.h"
#include "ui/chat_widget.h"
#include "ui/controls.h"
#include "ui/gradient_panel.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QtTest>

#include <thread>

using namespace quorax;
using quorax::test::FakeClock;
using quorax::test::localTime;
using namespace std::chrono_literals;

namespace {

// The design's colours are premultiplied: laid over an opaque colour each channel becomes
// top + below × (1 − alpha), at most 255.
QColor premultiplied(QColor top, QColor below)
{
    const double keep = 1 - top.alphaF();
    const auto channel = [keep](int t, int b) {
        return std::min(255, static_cast<int>(std::lround(t + b * keep)));
    };
    return QColor(channel(top.red(), below.red()), channel(top.green(), below.green()),
                  channel(top.blue(), below.blue()));
}

// The white veils under white text are laid over with straight alpha.
QColor veil(QColor top, QColor below)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a),
                            top.greenF() * a + below.greenF() * (1 - a),
                            top.blueF() * a + below.blueF() * (1 - a));
}

bool near(QColor a, QColor b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QPoint centre(QWidget* w, QWidget* in)
{
    return w->mapTo(in, w->rect().center());
}

} // namespace

class TstChatWidget : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::filesystem::path history() const
    {
        return std::filesystem::path(m_dir.path().toStdString()) / "messages.json";
    }

    std::unique_ptr<ChatWidget> make(FakeClock& clock, const Config& cfg = Config())
    {
        auto chat = std::make_unique<ChatWidget>(history());
        chat->setClockForTesting(clock.fn());
        chat->Layout(cfg);
        chat->resize(420, 650);
        chat->show();
        return chat;
    }

    static QStringList rows(ChatWidget& chat)
    {
        QCoreApplication::processEvents();
        return chat.viewState().rows;
    }

private slots:
    void initTestCase() { QuoraxTheme::install(*qApp); }
    void init() { std::filesystem::remove(history()); }

    // Long messages wrap inside the window at any width: no row reaches past the message area, a user's
    // bubble stays right-aligned and as wide as its text up to the room there is, and a word longer than
    // a line breaks instead of widening the list. Inside bubbles and on the scroll bar the colours are
    // the premultiplied composite over the known background.
    void longMessagesStayInsideTheWindow_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("320") << 320;
        QTest::newRow("420") << 420;
        QTest::newRow("800") << 800;
    }
    void longMessagesStayInsideTheWindow()
    {
        QFETCH(int, width);
        FakeClock clock;
        Config cfg;
        cfg.BackgroundType = "color";
        cfg.BackgroundColor = 2;
        const QColor bg(4, 6, 16);
        auto chat = make(clock, cfg);
        chat->resize(width, 650);
        QVERIFY(QTest::qWaitForWindowExposed(chat.get()));
        const std::string word(300, 'w');
        const std::string sentence =
            "Dies ist eine lange Frage, die über mehrere Zeilen gehen muss, weil sie viel "
            "mehr Text enthält, als in eine Zeile des Fensters passt, auch in ein breites.";
        chat->AddMessage("user", "Kurz");
        chat->AddMessage("user", sentence);
        chat->AddMessage("user", word);
        chat->AddMessage("quorax", "Die Antwort mit " + word + " und weiterem Text danach.");
        chat->AddStatsMessage("⏱ 1.0s · " + word);
        chat->AddDebugMessage("tool_call " + word);
        chat->AddMessage("status", "Status " + word);
        for (int i = 0; i < 6; ++i)
            chat->AddMessage("quorax", sentence);
        QTRY_COMPARE(rows(*chat).size(), 14);
        QTest::qWait(300); // the scrolls that follow new messages are done

        QWidget* viewport = chat->scrollArea()->viewport();
        QVERIFY(chat->scrollArea()->widget()->width() <= viewport->width());
        QCOMPARE(chat->scrollArea()->horizontalScrollBar()->maximum(), 0);
        for (int i = 0; i < 14; ++i) {
            QWidget* row = chat->rowWidget(i);
            for (QWidget* w : row->findChildren<QWidget*>()) {
                const QRect r(w->mapTo(viewport, QPoint(0, 0)), w->size());
                QVERIFY2(!w->isVisible() || (r.left() >= 0 && r.right() < viewport->width()),
                         qPrintable(QStringLiteral("row %1 (%2) at %3..%4 of %5")
                                        .arg(i)
                                        .arg(rows(*chat).value(i))
                                        .arg(r.left())
                                        .arg(r.right())
                                        .arg(viewport->width())));
            }
        }
        std::vector<QRect> user;
        for (int i = 1; i <= 3; ++i) {
            auto* bubble = chat->rowWidget(i)->findChild<TappableBubble*>();
            QVERIFY(bubble);
            user.emplace_back(bubble->mapTo(viewport, QPoint(0, 0)), bubble->size());
        }
        // Right-aligned, all three ending at the same place.
        QCOMPARE(user[1].right(), user[0].right());
        QCOMPARE(user[2].right(), user[0].right());
        QVERIFY(user[0].right() > viewport->width() - 40);
        // The short one as wide as its text; the long ones wrapped to the room there is.
        QVERIFY(user[0].width() < 100);
        QVERIFY(user[1].width() > user[0].width());
        QVERIFY(user[1].height() > user[0].height());
        QVERIFY(user[2].height() > 2 * user[0].height());
        // The agent's bubble: right of the badge, a margin short of the right edge.
        auto* answer = chat->rowWidget(4)->findChild<TappableBubble*>();
        const QRect a(answer->mapTo(viewport, QPoint(0, 0)), answer->size());
        QVERIFY(a.left() >= 32 && a.left() < 60);
        QVERIFY(viewport->width() - a.right() > 50);

        // Probes inside the bubbles, left of their text, and on the scroll bar's handle.
        const auto probe = [&](QWidget* w, QPoint at, QColor expected, const char* what) {
            if (w->parentWidget() != chat->scrollArea()->verticalScrollBar()->parentWidget())
                chat->scrollArea()->ensureWidgetVisible(w);
            QCoreApplication::processEvents();
            const QPoint p = w->mapTo(chat.get(), at);
            const QColor seen = chat->grab().toImage().pixelColor(p);
            QVERIFY2(near(seen, expected, 2), qPrintable(QStringLiteral("%1: %2 instead of %3 at %4,%5")
                                                             .arg(what, seen.name(), expected.name())
                                                             .arg(p.x())
                                                             .arg(p.y())));
        };
        const QColor userColour = premultiplied(QColor(155, 89, 182, 115), bg);
        for (int i = 1; i <= 3; ++i) {
            auto* bubble = chat->rowWidget(i)->findChild<TappableBubble*>();
            probe(bubble, QPoint(4, bubble->height() / 2), userColour, "user bubble");
        }
        probe(answer, QPoint(4, answer->height() / 2), veil(QColor(255, 255, 255, 56), bg), "agent bubble");
        QScrollBar* bar = chat->scrollArea()->verticalScrollBar();
        QVERIFY(bar->isVisible() && bar->maximum() > 0);
        bar->setValue(0);
        QStyleOptionSlider opt;
        opt.initFrom(bar);
        opt.orientation = Qt::Vertical;
        opt.minimum = bar->minimum();
        opt.maximum = bar->maximum();
        opt.sliderPosition = bar->sliderPosition();
        opt.sliderValue = bar->value();
        opt.pageStep = bar->pageStep();
        opt.singleStep = bar->singleStep();
        const QRect handle =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, bar);
        QVERIFY(handle.height() > 10);
        probe(bar, handle.center(), premultiplied(QColor(155, 89, 182, 102), bg), "scroll bar");
        // Off the handle the scroll bar lets the background through.
        QVERIFY(handle.bottom() < bar->height() - 4);
        probe(bar, QPoint(handle.center().x(), bar->height() - 3), bg, "scroll bar track");
    }

    void streamingBuildsOneAnswer()
    {
        FakeClock clock;
        auto chat = make(clock);
        chat->AppendToLast("Hallo");
        chat->AppendToLast(" Welt");
        QTRY_COMPARE(rows(*chat), (QStringList{"date:Montag, 14. Dezember 2026", "quorax:Hallo Welt"}));
        chat->AddMessage("user", "Frage");
        chat->AppendToLast("Antwort");
        chat->AddMessage("status", "⚠ Hinweis");
        chat->AppendToLast("Neu");
        QTRY_COMPARE(rows(*chat),
                     (QStringList{"date:Montag, 14. Dezember 2026", "quorax:Hallo Welt", "user:Frage",
                                  "quorax:Antwort", "status:⚠ Hinweis", "quorax:Neu"}));
        QCOMPARE(chat->messages().size(), std::size_t(5));
    }

    void dateSeparatorsFollowTheCalendarDay()
    {
        FakeClock clock;
        clock.now = localTime(2026, 3, 5, 23, 59, 59, 900);
        auto chat = make(clock);
        chat->AddMessage("user", "spät");
        chat->AddMessage("quorax", "noch heute");
        clock.now = localTime(2026, 3, 6, 0, 0, 0, 100);
        chat->AddMessage("user", "nach Mitternacht");
        QTRY_COMPARE(rows(*chat),
                     (QStringList{"date:Donnerstag, 5. März 2026", "user:spät", "quorax:noch heute",
                                  "date:Freitag, 6. März 2026", "user:nach Mitternacht"}));
        QCOMPARE(clockTime(localTime(2026, 3, 5, 9, 5, 0, 0)), QStringLiteral("09:05"));
    }

    void streamingReplacesTheMessageRowNotTheStatistics()
    {
        FakeClock clock;
        auto chat = make(clock);
        chat->AppendToLast("a");
        chat->AddStatsMessage("⏱ 1.0s");
        chat->AddDebugMessage("intern");
        chat->AppendToLast("b");
        QTRY_COMPARE(rows(*chat), (QStringList{"date:Montag, 14. Dezember 2026", "quorax:ab", "stats:⏱ 1.0s",
                                               "debug:intern"}));
        // Debug and statistics rows vanish at the next full rebuild.
        chat->enterSelectionMode(-1);
        QCOMPARE(rows(*chat), (QStringList{"date:Montag, 14. Dezember 2026", "quorax:ab"}));
    }

    void selection()
    {
        FakeClock clock;
        auto chat = make(clock);
        chat->AddMessage("user", "eins");
        chat->AddMessage("quorax", "zwei");
        clock.advance(24h);
        chat->AddMessage("user", "drei");
        QTRY_COMPARE(rows(*chat).size(), 5);

        chat->enterSelectionMode(-1);
        QVERIFY(chat->viewState().headerSelectionVisible);
        QCOMPARE(chat->viewState().selCount, QStringLiteral("Tippe zum Auswählen"));
        chat->deleteSelected(); // nothing selected: nothing happens
        QVERIFY(chat->viewState().selMode);
        QCOMPARE(chat->messages().size(), std::size_t(3));

        chat->selectAll();
        QCOMPARE(chat->viewState().selCount, QStringLiteral("3 ausgewählt"));
        chat->selectAll();
        QCOMPARE(chat->viewState().selCount, QStringLiteral("Tippe zum Auswählen"));

        chat->toggleSelection(2);
        QCOMPARE(chat->viewState().selected, std::vector<int>{2});
        chat->toggleSelection(2);
        QVERIFY(chat->viewState().selected.empty());
        chat->toggleSelection(2);
        chat->deleteSelected();
        QVERIFY(!chat->viewState().selMode);
        QVERIFY(!chat->viewState().headerSelectionVisible);
        // The only message of that day is gone, and so is its separator.
        QCOMPARE(rows(*chat), (QStringList{"date:Montag, 14. Dezember 2026", "user:eins", "quorax:zwei"}));
        chat->flushHistory();
        QCOMPARE(loadHistoryFrom(history()).size(), std::size_t(2));
    }

    void rightClickSelectsAndNewRowsJoinTheSelection()
    {
        FakeClock clock;
        auto chat = make(clock);
        chat->AddMessage("user", "eins");
        QTRY_COMPARE(rows(*chat).size(), 2);
        QVERIFY(QTest::qWaitForWindowExposed(chat.get()));
        // A secondary click on the bubble starts selection with that message.
        TappableBubble* bubble = chat->rowWidget(1)->findChild<TappableBubble*>();
        QVERIFY(bubble);
        QTRY_VERIFY(bubble->isVisible() && bubble->width() > 0);
        QTest::mouseClick(bubble, Qt::RightButton);
        QCOMPARE(chat->viewState().selected, std::vector<int>{0});

        clock.advance(1s);
        chat->AddMessage("quorax", "neu während der Auswahl");
        QTRY_COMPARE(rows(*chat).size(), 3);
        SelCheckbox* box = chat->rowWidget(2)->findChild<SelCheckbox*>();
        QVERIFY(box);
        QVERIFY(!box->checked());
        QTRY_VERIFY(box->isVisible() && box->width() > 0);
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(chat->viewState().selected, (std::vector<int>{0, 1}));
        QCOMPARE(chat->viewState().selCount, QStringLiteral("2 ausgewählt"));
        // Status rows have no box.
        chat->AddMessage("status", "Status");
        QTRY_COMPARE(rows(*chat).size(), 4);
        QVERIFY(!chat->rowWidget(3)->findChild<SelCheckbox*>());
    }

    void submit()
    {
        FakeClock clock;
        auto chat = make(clock);
        QStringList sent;
        chat->OnSend = [&](const std::string& t) { sent << QString::fromStdString(t); };
        chat->submit();
        QCoreApplication::processEvents();
        QVERIFY(sent.isEmpty());
        chat->SetInput("   ");
        chat->submit();
        chat->SetInput("Hallo\nzweite Zeile");
        chat->submit();
        QTRY_COMPARE(sent, (QStringList{"   ", "Hallo\nzweite Zeile"}));
        QCOMPARE(chat->input()->text(), QString());
    }

    // The input field grows a line at a time up to six lines, keeping the line being typed in view and
    // the buttons on its last line; beyond six it scrolls. Sending empties it back to one line and
    // leaves the focus in it.
    void inputGrowsUpToSixLines()
    {
        FakeClock clock;
        auto chat = make(clock);
        chat->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(chat.get()));
        SendEntry* input = chat->input();
        input->setFocus();
        QStringList sent;
        chat->OnSend = [&](const std::string& t) { sent << QString::fromStdString(t); };
        QPushButton* send = nullptr;
        for (QPushButton* b : chat->findChildren<QPushButton*>()) {
            if (b->accessibleName() == QStringLiteral("Senden"))
                send = b;
        }
        QVERIFY(send);
        QCOMPARE(input->height(), 44);

        QList<int> heights;
        for (int line = 1; line <= 8; ++line) {
            if (line > 1)
                QTest::keyClick(input, Qt::Key_Return, Qt::AltModifier);
            QTest::keyClicks(input, QStringLiteral("Zeile %1").arg(line));
            QCoreApplication::processEvents();
            heights << input->height();
            // Up to six lines all of them show: nothing to scroll.
            if (line <= 6)
                QTRY_COMPARE(input->verticalScrollBar()->maximum(), 0);
            // The cursor's line is inside the field, and the send button ends where the field ends.
            QVERIFY(input->viewport()->rect().contains(input->cursorRect()));
            QWidget* cell = send->parentWidget();
            QTRY_COMPARE(cell->mapTo(chat.get(), QPoint(0, cell->height())).y(),
                         input->mapTo(chat.get(), QPoint(0, input->height())).y());
        }
        QCOMPARE(input->visualLines(), 8);
        for (int i = 1; i < 6; ++i)
            QVERIFY2(heights[i] > heights[i - 1], qPrintable(QString::number(i)));
        QCOMPARE(heights[6], heights[5]);
        QCOMPARE(heights[7], heights[5]);
        QVERIFY(input->verticalScrollBar()->maximum() > 0);
        // One long line without breaks wraps and grows the field too.
        input->setText(QString(200, QLatin1Char('x')));
        QCoreApplication::processEvents();
        QVERIFY(input->visualLines() > 1);
        QVERIFY(input->height() > 44);

        QTest::mouseClick(send, Qt::LeftButton);
        QTRY_COMPARE(sent.size(), 1);
        QCOMPARE(input->height(), 44);
        QVERIFY(input->hasFocus());
    }

    void connectionStates_data()
    {
        QTest::addColumn<ConnectionState>("state");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("connected") << ConnectionState::Connected << "verbunden" << QColor(46, 204, 113);
        QTest::newRow("connecting") << ConnectionState::Connecting << "verbinde…" << QColor(255, 255, 0);
        QTest::newRow("disconnected") << ConnectionState::Disconnected << "getrennt" << QColor(231, 76, 60);
        // A value outside the enumeration, as a damaged caller could pass it, reads as no connection.
        QTest::newRow("unknown") << static_cast<ConnectionState>(7) << "getrennt" << QColor(231, 76, 60);
    }
    void connectionStates()
    {
        QFETCH(ConnectionState, state);
        QFETCH(QString, word);
        QFETCH(QColor, colour);
        FakeClock clock;
        auto chat = make(clock);
        chat->SetConnectionState(ConnectionState::Connected);
        chat->SetConnectionState(state);
        QCoreApplication::processEvents();
        QCOMPARE(chat->viewState().connWord, word);
        QCOMPARE(chat->viewState().connColor, colour);
    }

    void statusAndButtons()
    {
        FakeClock clock;
        auto chat = make(clock);
        QCOMPARE(chat->viewState().connWord, QStringLiteral("getrennt"));
        chat->SetInputEnabled(false);
        chat->SetStatus("⏳ Denke nach…");
        chat->SetAgentRunning(true);
        chat->SetMicActive(true);
        QCoreApplication::processEvents();
        const auto s = chat->viewState();
        QVERIFY(!s.inputEnabled);
        QCOMPARE(s.status, QStringLiteral("⏳ Denke nach…"));
        QVERIFY(s.agentRunning && s.micActive && !s.ttsSpeaking);
    }

    void historySurvivesARestart()
    {
        FakeClock clock;
        {
            auto chat = make(clock);
            chat->AddMessage("user", "Frage");
            chat->AppendToLast("Ant");
            chat->AppendToLast("wort");
            chat->AddMessage("status", "nicht gespeichert");
        }
        FakeClock later;
        auto chat = make(later);
        chat->LoadHistory();
        QTRY_COMPARE(rows(*chat),
                     (QStringList{"date:Montag, 14. Dezember 2026", "user:Frage", "quorax:Antwort"}));

        std::filesystem::remove(history());
        auto empty = make(later);
        empty->LoadHistory();
        QCoreApplication::processEvents();
        QVERIFY(rows(*empty).isEmpty());
    }

    // The chat as drawn, on palette background 2 (4, 6, 16): every part in the colour of the design.
    void drawnColours_data()
    {
        QTest::addColumn<QString>("part");
        QTest::addColumn<QColor>("colour");
        const QColor bg(4, 6, 16);
        const QColor line(155, 89, 182, 64);
        QTest::newRow("connection dot") << "dot" << QColor(46, 204, 113);
        QTest::newRow("header top") << "headerTop" << QColor(30, 40, 74);
        const QColor hover(155, 89, 182, 48);
        QTest::newRow("line under the header") << "headerLine" << premultiplied(line, QColor(18, 26, 54));
        QTest::newRow("line over the panel") << "panelLine" << premultiplied(line, QColor(18, 26, 54));
        QTest::newRow("date separator line") << "dateLine" << premultiplied(QColor(255, 255, 255, 20), bg);
        // (157, 92, 191): brighter than the (72, 45, 90) a straight blend of the same numbers gives.
        QTest::newRow("user bubble") << "userBubble" << premultiplied(QColor(155, 89, 182, 115), bg);
        QTest::newRow("agent bubble") << "agentBubble" << veil(QColor(255, 255, 255, 56), bg);
        QTest::newRow("agent badge") << "badge" << QColor(155, 89, 182);
        QTest::newRow("send button") << "send" << QColor(155, 89, 182);
        QTest::newRow("microphone button") << "mic" << QColor(22, 33, 62);
        QTest::newRow("microphone while dictating") << "micActive" << QColor(244, 67, 54);
        QTest::newRow("send button disabled") << "sendDisabled" << QColor(22, 33, 62);
        QTest::newRow("microphone under the pointer")
            << "micHover" << premultiplied(hover, QColor(22, 33, 62));
        QTest::newRow("send button under the pointer")
            << "sendHover" << premultiplied(hover, QColor(155, 89, 182));
        QTest::newRow("selected text")
            << "selection"
            << premultiplied(QColor(155, 89, 182, 85), veil(QColor(255, 255, 255, 15), QColor(26, 26, 46)));
    }
    void drawnColours()
    {
        QFETCH(QString, part);
        QFETCH(QColor, colour);
        FakeClock clock;
        Config cfg;
        cfg.BackgroundType = "color";
        cfg.BackgroundColor = 2;
        auto chat = make(clock, cfg);
        chat->AddMessage("user", "Frage");
        chat->AddMessage("quorax", "Antwort");
        chat->SetConnectionState(ConnectionState::Connected);
        chat->SetMicActive(part == "micActive");
        chat->SetInputEnabled(part != "sendDisabled");
        QTRY_COMPARE(rows(*chat).size(), 3);
        QVERIFY(QTest::qWaitForWindowExposed(chat.get()));
        QCoreApplication::processEvents();

        QPushButton* send = nullptr;
        QPushButton* mic = nullptr;
        for (QPushButton* b : chat->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("➤"))
                send = b;
            else if (b->text().isEmpty() && b->isVisible())
                mic = b;
        }
        QVERIFY(send && mic);
        const int areaTop = chat->scrollArea()->mapTo(chat.get(), QPoint(0, 0)).y();
        const int areaBottom = areaTop + chat->scrollArea()->height();
        auto* userBubble = chat->rowWidget(1)->findChild<TappableBubble*>();
        auto* agentBubble = chat->rowWidget(2)->findChild<TappableBubble*>();
        QVERIFY(userBubble && agentBubble);
        auto* dateLine = chat->rowWidget(0)->findChild<LineWidget*>();
        QVERIFY(dateLine);

        if (part == "micHover" || part == "sendHover") {
            QPushButton* b = part == "micHover" ? mic : send;
            chat->activateWindow();
            QTest::mouseMove(b, b->rect().center());
            QTRY_VERIFY(b->underMouse());
        }
        if (part == "selection") {
            // Blanks: the selection's colour without letters on it.
            chat->input()->setPlainText("          ");
            chat->input()->selectAll();
            const QRect r = chat->input()->cursorRect();
            const QPoint inField =
                chat->input()->viewport()->mapTo(chat.get(), QPoint(r.left() / 2, r.center().y()));
            const QColor seen = chat->grab().toImage().pixelColor(inField);
            QVERIFY2(near(seen, colour, 2), qPrintable(seen.name() + " instead of " + colour.name()));
            return;
        }

        QPoint at;
        if (part == "dot") {
            // Left of the connection word in the header.
            QLabel* word = nullptr;
            for (QLabel* l : chat->findChildren<QLabel*>()) {
                if (l->text() == QStringLiteral("verbunden"))
                    word = l;
            }
            QVERIFY(word);
            const QPoint w = word->mapTo(chat.get(), QPoint(0, word->height() / 2));
            QVERIFY(w.y() < areaTop);
            QImage header = chat->grab(QRect(0, 0, w.x(), areaTop)).toImage();
            // The dot is the only green in the header.
            bool found = false;
            for (int x = 0; x < header.width() && !found; ++x)
                found = header.pixelColor(x, w.y()) == colour;
            QVERIFY2(found, "no pixel of the connection colour beside the connection word");
            return;
        }
        if (part == "headerTop")
            at = QPoint(chat->width() / 2, 0);
        else if (part == "headerLine")
            at = QPoint(chat->width() / 2, areaTop - 1);
        else if (part == "panelLine")
            at = QPoint(chat->width() / 2, areaBottom);
        else if (part == "dateLine")
            at = centre(dateLine, chat.get());
        else if (part == "userBubble")
            at = userBubble->mapTo(chat.get(), QPoint(6, userBubble->height() / 2));
        else if (part == "agentBubble")
            at = agentBubble->mapTo(chat.get(), QPoint(6, agentBubble->height() / 2));
        else if (part == "badge")
            at = agentBubble->mapTo(chat.get(), QPoint(-8 - 16, 16)) + QPoint(0, -8); // above the letter
        else if (part == "send" || part == "sendDisabled" || part == "sendHover")
            at = send->mapTo(chat.get(), QPoint(4, send->height() / 2));
        else
            at = mic->mapTo(chat.get(), QPoint(4, mic->height() / 2));
        const QColor seen = chat->grab().toImage().pixelColor(at);
        QVERIFY2(near(seen, colour, 2), qPrintable(QStringLiteral("%1 instead of %2 at %3,%4")
                                                       .arg(seen.name(), colour.name())
                                                       .arg(at.x())
                                                       .arg(at.y())));
    }

    // The texts of the chat in the sizes, weights and colours of the design.
    void textLook_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<QColor>("colour");
        const QColor muted(136, 136, 153);
        const QColor white(255, 255, 255);
        QTest::newRow("title") << "Quorax" << 18 << true << false << white;
        QTest::newRow("connection word") << "getrennt" << 12 << false << false << muted;
        QTest::newRow("selection count") << "Tippe zum Auswählen" << 16 << true << false << white;
        QTest::newRow("status line") << "⏳ Denke nach…" << 11 << false << false << muted;
        QTest::newRow("date separator") << "Montag, 14. Dezember 2026" << 13 << false << false << muted;
        QTest::newRow("time stamp") << "09:05" << 10 << false << false << muted;
        QTest::newRow("user bubble") << "Frage" << 13 << true << false << white;
        QTest::newRow("agent bubble") << "Antwort" << 13 << true << false << white;
        QTest::newRow("status row") << "⚠ Hinweis" << 11 << false << false << muted;
        QTest::newRow("statistics") << "⏱ 1.0s" << 13 << false << true << muted;
        QTest::newRow("debug") << "🔍 intern" << 13 << false << false << muted;
    }
    void textLook()
    {
        QFETCH(QString, text);
        QFETCH(int, pixelSize);
        QFETCH(bool, bold);
        QFETCH(bool, italic);
        QFETCH(QColor, colour);
        FakeClock clock;
        auto chat = make(clock);
        chat->AddMessage("user", "Frage");
        clock.advance(1min);
        chat->AddMessage("quorax", "Antwort");
        chat->AddMessage("status", "⚠ Hinweis");
        chat->AddStatsMessage("⏱ 1.0s");
        chat->AddDebugMessage("intern");
        chat->SetStatus("⏳ Denke nach…");
        QTRY_COMPARE(rows(*chat).size(), 6);

        QList<QLabel*> found;
        for (QLabel* l : chat->findChildren<QLabel*>()) {
            if (l->text() == text)
                found << l;
        }
        // Time stamps: the user's message only (the agent's is a minute later).
        QCOMPARE(found.size(), 1);
        const QLabel* label = found.front();
        QCOMPARE(label->font().pixelSize(), pixelSize);
        QCOMPARE(label->font().bold(), bold);
        QCOMPARE(label->font().italic(), italic);
        QCOMPARE(label->palette().color(QPalette::WindowText), colour);
    }

    // The background as configured, in the middle of the empty message area.
    void backgrounds_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("image");
        QTest::addColumn<float>("alpha");
        QTest::addColumn<QColor>("colour");
        const QList<QColor> palette{QColor(20, 10, 40), QColor(13, 27, 42), QColor(4, 6, 16),
                                    QColor(10, 23, 10), QColor(42, 10, 10), QColor(26, 16, 0)};
        for (int i = 0; i < palette.size(); ++i)
            QTest::addRow("colour %d", i) << "color" << i << "" << 0.5f << palette[i];
        QTest::newRow("colour 6 is colour 0") << "color" << 6 << "" << 0.5f << palette[0];
        QTest::newRow("colour -1 is colour 0") << "color" << -1 << "" << 0.5f << palette[0];
        // Half way down the gradient from (20, 10, 40) to (4, 6, 16).
        QTest::newRow("gradient") << "gradient" << 0 << "" << 0.5f << QColor(12, 8, 28);
        QTest::newRow("unknown type") << "Farbverlauf" << 3 << "" << 0.5f << QColor(12, 8, 28);
        QTest::newRow("invisible photo") << "photo" << 0 << "res://bg_quorax" << 0.0f << QColor(10, 10, 15);
        QTest::newRow("unreadable photo")
            << "photo" << 0 << "/nonexistent/bild.jpg" << 1.0f << QColor(10, 10, 15);
    }
    void backgrounds()
    {
        QFETCH(QString, type);
        QFETCH(int, index);
        QFETCH(QString, image);
        QFETCH(float, alpha);
        QFETCH(QColor, colour);
        FakeClock clock;
        Config cfg;
        cfg.BackgroundType = type.toStdString();
        cfg.BackgroundColor = index;
        cfg.BackgroundImagePath = image.toStdString();
        cfg.BackgroundAlpha = alpha;
        auto chat = make(clock, cfg);
        QVERIFY(QTest::qWaitForWindowExposed(chat.get()));
        QCOMPARE(chat->height(), 650);
        const QColor seen = chat->grab().toImage().pixelColor(2, chat->height() / 2);
        QVERIFY2(near(seen, colour, 1), qPrintable(seen.name()));
    }

    // A photo is decoded at the size it is shown: a large picture does not stay in memory at its
    // file's size. After a resize it is decoded anew at the new size; a hidden window lets it go.
    void photoDecodedAtTheSizeShown()
    {
        QTemporaryDir dir;
        QImage big(1600, 1200, QImage::Format_RGB32);
        big.fill(QColor(200, 100, 50));
        const QString path = dir.filePath("gross.png");
        QVERIFY(big.save(path));
        Config cfg;
        cfg.BackgroundType = "photo";
        cfg.BackgroundImagePath = path.toStdString();
        cfg.BackgroundAlpha = 1.0f;
        ChatBackground bg(cfg, nullptr);
        bg.resize(400, 600);
        bg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bg));
        const qreal dpr = bg.devicePixelRatioF();
        const QColor seen = bg.grab().toImage().pixelColor(200, 300);
        QVERIFY2(near(seen, QColor(200, 100, 50), 2), qPrintable(seen.name()));
        QCOMPARE(bg.decodedPhoto().size(), (QSizeF(400, 300) * dpr).toSize());

        bg.resize(200, 600);
        bg.grab();
        QTRY_COMPARE(bg.decodedPhoto().size(), (QSizeF(200, 150) * dpr).toSize());
        const QColor after = bg.grab().toImage().pixelColor(100, 300);
        QVERIFY2(near(after, QColor(200, 100, 50), 2), qPrintable(after.name()));

        bg.hide();
        QVERIFY(bg.decodedPhoto().isNull());
    }

    // The messages the conversation lets go leave the view with the lines among them; the first
    // message left starts with its date.
    void oldestRowsGoWithTheirMessages()
    {
        FakeClock clock;
        auto chat = make(clock);
        chat->AddDebugMessage("früh");
        for (int i = 0; i < 199; ++i)
            chat->AddMessage("user", "Frage " + std::to_string(i));
        QTRY_COMPARE(rows(*chat).size(), 201); // the debug line, the date, 199 messages
        chat->AddMessage("user", "Frage 199");
        QTRY_COMPARE(rows(*chat).size(), 151);
        const QStringList shown = rows(*chat);
        QVERIFY2(shown[0].startsWith("date:"), qPrintable(shown[0]));
        QCOMPARE(shown[1], QStringLiteral("user:Frage 50"));
        QCOMPARE(shown.last(), QStringLiteral("user:Frage 199"));
        QVERIFY(shown.filter("debug:").isEmpty());
    }

    void otherThreadsOnlyPostToTheView()
    {
        FakeClock clock;
        auto chat = make(clock);
        // The conversation changes on another thread; the view follows on its own.
        std::thread worker([&] {
            for (int i = 0; i < 50; ++i)
                chat->conversation().AppendToLast(std::to_string(i % 10));
            chat->conversation().AddStatsMessage("fertig");
        });
        worker.join();
        QTRY_COMPARE(rows(*chat).size(), 3);
        QCOMPARE(rows(*chat)[1].size(), QString("quorax:").size() + 50);
        for (QWidget* w : chat->findChildren<QWidget*>())
            QCOMPARE(w->thread(), chat->thread());
    }
};

QTEST_MAIN(TstChatWidget)
#include "tst_chat_widget.moc"
