#pragma once

#include <QLabel>

class QTextLayout;

namespace quorax {

// A plain-text label that wraps at word boundaries and breaks a word too long for a line anywhere, so
// it can be as narrow as one character: its height follows the width it is given. Font, colour,
// alignment and text are set as on any label.
class WrappingLabel : public QLabel
{
public:
    explicit WrappingLabel(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // Lays the text out at the width; the size its lines take.
    QSizeF lines(qreal width, QTextLayout* out) const;
};

} // namespace quorax
