#pragma once

#include "ui/theme.h"

#include <QIcon>
#include <QPlainTextEdit>
#include <QWidget>

#include <functional>

namespace quorax {

// The program's own icons ("delete", "settings", "cancel", "mediaStop", "confirm", "mic", "micActive").
QIcon themeIcon(const QString& name);

// A borderless round icon button of the headers: a light circle behind the icon while the pointer is
// over it. 36×36 at least.
class IconBtn : public QWidget
{
    Q_OBJECT

public:
    IconBtn(QIcon icon, std::function<void()> onTap, QWidget* parent = nullptr);

    bool hovered() const { return m_hovered; }
    QSize minimumSizeHint() const override { return {sizeIconButton, sizeIconButton}; }
    QSize sizeHint() const override { return {sizeIconButton, sizeIconButton}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    QIcon m_icon;
    std::function<void()> m_onTap;
    bool m_hovered = false;
};

// The multi-line input field: Enter (also with Shift, also on the keypad) sends, Alt+Enter inserts a
// line break, Ctrl+Enter does nothing.
class SendEntry : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit SendEntry(QWidget* parent = nullptr);

    std::function<void()> OnSend;

    QString text() const { return toPlainText(); }
    void setText(const QString& t) { setPlainText(t); }

protected:
    void keyPressEvent(QKeyEvent* e) override;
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
