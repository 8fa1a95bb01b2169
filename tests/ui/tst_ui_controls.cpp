#include "ui/controls.h"
#include "ui/theme.h"
#include "ui/widget_helpers.h"

#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

using namespace quorax;

class TstUiControls : public QObject
{
    Q_OBJECT

private slots:
    void themeColours_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("background") << "background" << QColor(10, 10, 15, 255);
        QTest::newRow("foreground") << "foreground" << QColor(255, 255, 255, 255);
        QTest::newRow("primary") << "primary" << QColor(155, 89, 182, 255);
        QTest::newRow("focus") << "focus" << QColor(155, 89, 182, 255);
        QTest::newRow("hover") << "hover" << QColor(155, 89, 182, 48);
        QTest::newRow("selection") << "selection" << QColor(155, 89, 182, 85);
        QTest::newRow("scrollBar") << "scrollBar" << QColor(155, 89, 182, 102);
        QTest::newRow("button") << "button" << QColor(22, 33, 62, 255);
        QTest::newRow("disabledButton") << "disabledButton" << QColor(22, 33, 62, 255);
        QTest::newRow("headerBackground") << "headerBackground" << QColor(22, 33, 62, 255);
        QTest::newRow("menuBackground") << "menuBackground" << QColor(26, 26, 46, 255);
        QTest::newRow("overlayBackground") << "overlayBackground" << QColor(26, 26, 46, 255);
        QTest::newRow("inputBackground") << "inputBackground" << QColor(255, 255, 255, 15);
        QTest::newRow("inputBorder") << "inputBorder" << QColor(51, 51, 85, 255);
        QTest::newRow("separator") << "separator" << QColor(255, 255, 255, 20);
        QTest::newRow("shadow") << "shadow" << QColor(0, 0, 0, 128);
        QTest::newRow("disabled") << "disabled" << QColor(136, 136, 153, 255);
        QTest::newRow("placeholder") << "placeholder" << QColor(136, 136, 153, 255);
    }
    void themeColours()
    {
        QFETCH(QString, name);
        QFETCH(QColor, colour);
        for (ThemeVariant v : {ThemeVariant::Light, ThemeVariant::Dark}) {
            const Rgba c = QuoraxTheme::Color(name, v);
            QCOMPARE(QColor(c.r, c.g, c.b, c.a), colour);
        }
    }

    void themeFallsBackToTheDefault()
    {
        for (ThemeVariant v : {ThemeVariant::Light, ThemeVariant::Dark}) {
            QCOMPARE(QuoraxTheme::Color("error", v), DefaultTheme::Color("error", v));
            QCOMPARE(QuoraxTheme::Color("Background", v), DefaultTheme::Color("Background", v));
        }
        QVERIFY(!(QuoraxTheme::Color("Background") == QuoraxTheme::Color("background")));
        QCOMPARE(QuoraxTheme::Size("text"), 13.0f);
        QCOMPARE(QuoraxTheme::Size("padding"), 6.0f);
        QCOMPARE(QuoraxTheme::Size("innerPadding"), 8.0f);
        QCOMPARE(QuoraxTheme::Size("inputRadius"), 24.0f);
        QCOMPARE(QuoraxTheme::Size("iconInline"), DefaultTheme::Size("iconInline"));
        QCOMPARE(QuoraxTheme::Size("Padding"), DefaultTheme::Size("Padding"));
    }

    void sendEntryKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("sends");
        QTest::addColumn<QString>("text");
        QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier) << 1 << "ab";
        QTest::newRow("Shift+Enter") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << 1 << "ab";
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 1 << "ab";
        QTest::newRow("Alt+Enter") << int(Qt::Key_Return) << int(Qt::AltModifier) << 0 << "ab\n";
        QTest::newRow("Ctrl+Alt+Enter")
            << int(Qt::Key_Return) << int(Qt::ControlModifier | Qt::AltModifier) << 0 << "ab\n";
        QTest::newRow("Ctrl+Enter") << int(Qt::Key_Return) << int(Qt::ControlModifier) << 0 << "ab";
        QTest::newRow("letter") << int(Qt::Key_C) << int(Qt::NoModifier) << 0 << "abc";
    }
    void sendEntryKeys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, sends);
        QFETCH(QString, text);
        SendEntry entry;
        int sent = 0;
        entry.OnSend = [&] { ++sent; };
        entry.setText("ab");
        entry.moveCursor(QTextCursor::End);
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers),
                        key == Qt::Key_C ? QStringLiteral("c") : QString());
        QApplication::sendEvent(&entry, &press);
        QCOMPARE(sent, sends);
        QCOMPARE(entry.text(), text);
        QCOMPARE(entry.placeholderText(), QStringLiteral("Nachricht an Quorax…"));
    }

    void selCheckboxFlipsAndReports()
    {
        std::vector<bool> reported;
        SelCheckbox box(false, [&](bool on) { reported.push_back(on); });
        box.resize(24, 24);
        QCOMPARE(box.minimumSizeHint(), QSize(24, 24));
        QTest::mouseClick(&box, Qt::LeftButton);
        QTest::mouseClick(&box, Qt::LeftButton);
        QCOMPARE(reported, (std::vector<bool>{true, false}));
        SelCheckbox silent(true, nullptr);
        silent.resize(24, 24);
        QTest::mouseClick(&silent, Qt::LeftButton);
        QVERIFY(!silent.checked());
    }

    void tappableBubbleClicks()
    {
        int taps = 0, rights = 0;
        TappableBubble withTap(
            new QLabel("x"), [&] { ++taps; }, [&] { ++rights; });
        withTap.resize(50, 20);
        QTest::mouseClick(&withTap, Qt::LeftButton);
        QTest::mouseClick(&withTap, Qt::RightButton);
        QCOMPARE(taps, 1);
        QCOMPARE(rights, 1);
        TappableBubble noTap(new QLabel("y"), nullptr, [&] { ++rights; });
        noTap.resize(50, 20);
        QTest::mouseClick(&noTap, Qt::LeftButton);
        QTest::mouseClick(&noTap, Qt::RightButton);
        QCOMPARE(taps, 1);
        QCOMPARE(rights, 2);
    }

    // Status texts show emoji in colour, in grey text; a word longer than the label breaks.
    void wrappingLabelShowsEmojiInColour_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("coloured");
        QTest::newRow("warning sign") << "⚠ Wetterdienst langsam" << true;
        QTest::newRow("hourglass") << "⏳ Denke nach…" << true;
        QTest::newRow("magnifier (two UTF-16 units)") << "🔍 tool_call" << true;
        QTest::newRow("arrows and dots are text") << "13 → 26 Tokens · 1 Schritt" << false;
    }
    void wrappingLabelShowsEmojiInColour()
    {
        if (!QFontDatabase::hasFamily("Noto Color Emoji"))
            QSKIP("the colour emoji font is not installed (scripts/setup installs it)");
        QFETCH(QString, text);
        QFETCH(bool, coloured);
        QWidget back;
        back.setAutoFillBackground(true);
        QPalette black = back.palette();
        black.setColor(QPalette::Window, Qt::black);
        back.setPalette(black);
        auto* label = mutedWrappingLabel(text, 13, &back);
        label->setGeometry(0, 0, 300, 30);
        back.resize(300, 30);
        const QImage shot = back.grab().toImage();
        int saturated = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                saturated +=
                    std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 50;
            }
        }
        QCOMPARE(saturated > 10, coloured);

        // Narrower than a long word: it breaks, the label grows in height, not in width.
        label->setText(QString(80, QLatin1Char('w')));
        QVERIFY(label->minimumSizeHint().width() < 30);
        QVERIFY(label->heightForWidth(100) > 2 * label->heightForWidth(1000));
    }

    void iconBtnHoverAndTap()
    {
        int taps = 0;
        IconBtn btn(themeIcon("settings"), "Einstellungen", [&] { ++taps; });
        QCOMPARE(btn.minimumSizeHint(), QSize(36, 36));
        btn.resize(36, 36);
        btn.show();
        QVERIFY(QTest::qWaitForWindowExposed(&btn));
        QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
        QApplication::sendEvent(&btn, &enter);
        QVERIFY(btn.hovered());
        const QImage hovered = btn.grab().toImage();
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&btn, &leave);
        QVERIFY(!btn.hovered());
        const QImage plain = btn.grab().toImage();
        // The light circle shows in the corner area of the icon only while hovered.
        QVERIFY(hovered.pixelColor(18, 3) != plain.pixelColor(18, 3));
        QTest::mouseClick(&btn, Qt::LeftButton);
        QCOMPARE(taps, 1);
        QCOMPARE(btn.accessibleName(), QString("Einstellungen"));
        QCOMPARE(btn.toolTip(), QString("Einstellungen"));

        // Beside a text field: a click leaves the focus where the user types; Tab reaches the button,
        // and Space and Enter press it.
        QWidget window;
        auto* field = new QLineEdit(&window);
        auto* inWindow = new IconBtn(
            themeIcon("delete"), "Löschen", [&] { ++taps; }, &window);
        inWindow->setGeometry(100, 0, 36, 36);
        window.resize(200, 40);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        field->setFocus();
        QTest::mouseClick(inWindow, Qt::LeftButton);
        QCOMPARE(taps, 2);
        QVERIFY(field->hasFocus());
        QTest::keyClick(field, Qt::Key_Tab);
        QVERIFY(inWindow->hasFocus());
        QTest::keyClick(inWindow, Qt::Key_Space);
        QTest::keyClick(inWindow, Qt::Key_Return);
        QCOMPARE(taps, 4);
        QVERIFY(!themeIcon("delete").isNull() && !themeIcon("mic").isNull() &&
                !themeIcon("confirm").isNull());
    }
};

QTEST_MAIN(TstUiControls)
#include "tst_ui_controls.moc"
