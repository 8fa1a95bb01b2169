#pragma once

#include <QString>

#include <string>

class QLabel;
class QWidget;

namespace quorax {

// UTF-8 text below the widgets as a QString.
QString toQString(const std::string& s);

// A plain-text label in the dimmed text colour at the given pixel size.
QLabel* mutedLabel(const QString& text, int pixelSize, QWidget* parent = nullptr);
// The same, wrapping as a WrappingLabel: long words break too, so it never widens its row.
QLabel* mutedWrappingLabel(const QString& text, int pixelSize, QWidget* parent = nullptr);

// An empty widget of a fixed size.
QWidget* gap(int w, int h);

// A container that gives its only child exactly w×h.
QWidget* fixedCell(QWidget* child, int w, int h);

} // namespace quorax
