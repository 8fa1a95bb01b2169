#pragma once

#include "ui/theme.h"

#include <QAbstractButton>
#include <QIcon>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QWidget>

#include <functional>

namespace quorax {

// Whether the focus came from the keyboard: only then do the chat's buttons show a focus ring.
bool isKeyboardFocus(Qt::FocusReason reason);

// The program's own icons ("delete", "settings", "activity", "cancel", "mediaStop", "confirm", "mic",
// "micActive").
QIcon themeIcon(const QString& name);

// A borderless round icon button of the headers: a light circle behind the icon while the pointer is
// over it. 36×36 at least. Reachable with Tab (a ring shows the focus) and pressed with Space or Enter;
// a click does not take the focus from where the user types. The name is read out by screen readers
// and shown as the tool tip.
class IconBtn : public QAbstractButton
{
    Q_OBJECT

public:
    IconBtn(QIcon icon, const QString& name, std::function<void()> onTap, QWidget* parent = nullptr);

    bool hovered() const { return m_hovered; }
    QSize minimumSizeHint() const override { return {sizeIconButton, sizeIconButton}; }
    QSize sizeHint() const override { return {sizeIconButton, sizeIconButton}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;

private:
    QIcon m_icon;
    bool m_keyboardFocus = false;
    bool m_hovered = false;
};

// The multi-line input field: Enter (also with Shift, also on the keypad) sends, Alt+Enter inserts a
// line break, Ctrl+Enter does nothing. It grows with its text from one line to six, then scrolls.
class SendEntry : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit SendEntry(QWidget* parent = nullptr);

    std::function<void()> OnSend;

    QString text() const { return toPlainText(); }
    void setText(const QString& t) { setPlainText(t); }

    // The lines the text takes at the field's width, at least one.
    int visualLines() const;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void fitHeight();
};

// A vertical scroll bar with a slim rounded handle in the theme's "scrollBar" colour, laid over what is
// behind it as a premultiplied colour; no arrows, no track.
class ThemedScrollBar : public QScrollBar
{
    Q_OBJECT

public:
    explicit ThemedScrollBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// Makes a message bubble react to clicks: primary calls onTap, secondary (right) calls onRight. Draws
// only its content.
class TappableBubble : public QWidget
{
    Q_OBJECT

public:
    TappableBubble(QWidget* inner, std::function<void()> onTap, std::function<void()> onRight,
                   QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* e) override;

private:
    std::function<void()> m_onTap;
    std::function<void()> m_onRight;
};

// The square selection box of message rows, 24×24 at least: a violet frame, filled with a tick when
// checked. A click flips it and then reports the new state.
class SelCheckbox : public QWidget
{
    Q_OBJECT

public:
    SelCheckbox(bool checked, std::function<void(bool)> onChange, QWidget* parent = nullptr);

    bool checked() const { return m_checked; }
    QSize minimumSizeHint() const override { return {sizeSelBox, sizeSelBox}; }
    QSize sizeHint() const override { return {sizeSelBox, sizeSelBox}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    bool m_checked;
    std::function<void(bool)> m_onChange;
};

} // namespace quorax
