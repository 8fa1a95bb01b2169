#pragma once

#include "ui/chat_buttons.h"
#include "ui/theme.h"

#include <QPointer>
#include <QString>

#include <functional>

class QComboBox;
class QLabel;
class QLayout;
class QPushButton;
class QSlider;
class QVBoxLayout;
class QWidget;

namespace quorax {

class TaskRunner;

// The building blocks the settings window's sections share: headers, rows, lists and sliders in the
// window's look, and the way its background work reports back.
namespace settingsform {

// Text of low importance: dimmed, wrapping.
QLabel* dimmed(const QString& text);
void setImportance(QLabel* label, Rgba colour);
// A vertical layout on w without margins.
QVBoxLayout* tight(QWidget* w, int gap);
QWidget* vSpacer(int height);
QWidget* separator();
// A bold title over a line.
QWidget* sectionHeader(const QString& title);
QWidget* labelAbove(const QString& label, QWidget* control);
// Label and hint on the left, the control on the right.
QWidget* settingRow(const QString& label, const QString& hint, QWidget* control);
// A bold title over a list, its test button and the test's result.
QWidget* audioFieldRow(const QString& label, QComboBox* list, QPushButton* button, QLabel* result);

// A label and its value text above a slider; every change by the user rewrites the value text
// ("%1 %2" of value and unit), snapped to the step, then calls changed. load sets a value without
// snapping it and without calling changed.
struct SliderRow
{
    QWidget* row = nullptr;
    QSlider* slider = nullptr;
    std::function<void(double)> load;
};
SliderRow sliderRow(const QString& label, const QString& unit, const std::function<void(double)>& changed,
                    int min, int max, int step);

// A selection list that takes the width it is given: long entries (voice names) must not widen the
// whole form.
QComboBox* selectionList();
void clearLayout(QLayout* layout);
QPushButton* button(const QString& text, Importance importance);

// Sets a label's text from any thread, if the label still exists then.
void showLater(const QPointer<QLabel>& label, const QString& text);
// Runs fn on the GUI thread if guard still exists then; callable from any thread.
void runIfAlive(const QPointer<QWidget>& guard, std::function<void()> fn);
// Runs fn as a background task of tasks (nothing without a runner); the window may be gone when it
// ends.
void runInBackground(TaskRunner* tasks, std::function<void()> fn);

} // namespace settingsform
} // namespace quorax
