#include "ui/settings_form.h"

#include "core/gui_thread.h"
#include "core/task_runner.h"
#include "ui/gradient_panel.h"
#include "ui/widget_helpers.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace quorax::settingsform {

QLabel* dimmed(const QString& text)
{
    return mutedWrappingLabel(text, themeSize("text"));
}

void setImportance(QLabel* label, Rgba colour)
{
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, toQColor(colour));
    label->setPalette(p);
}

QVBoxLayout* tight(QWidget* w, int gap)
{
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(gap);
    return v;
}

QWidget* vSpacer(int height)
{
    return gap(1, height);
}

QWidget* separator()
{
    return new LineWidget(colorPanelLine);
}

QWidget* sectionHeader(const QString& title)
{
    auto* w = new QWidget;
    auto* v = tight(w, 2);
    auto* t = new QLabel(title);
    QFont f = t->font();
    f.setBold(true);
    f.setPixelSize(20);
    t->setFont(f);
    v->addWidget(t);
    v->addWidget(separator());
    return w;
}

QWidget* labelAbove(const QString& label, QWidget* control)
{
    auto* w = new QWidget;
    auto* v = tight(w, 2);
    v->addWidget(new QLabel(label));
    v->addWidget(control);
    return w;
}

QWidget* settingRow(const QString& label, const QString& hint, QWidget* control)
{
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QWidget;
    auto* v = tight(texts, 2);
    v->addWidget(new QLabel(label));
    if (!hint.isEmpty())
        v->addWidget(dimmed(hint));
    h->addWidget(texts, 1);
    h->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
    return w;
}

QWidget* audioFieldRow(const QString& label, QComboBox* list, QPushButton* button, QLabel* result)
{
    auto* w = new QWidget;
    auto* v = tight(w, 2);
    auto* title = new QLabel(label);
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    v->addWidget(title);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(list, 1);
    row->addWidget(button);
    result->setMinimumWidth(56);
    row->addWidget(result);
    v->addLayout(row);
    return w;
}

SliderRow sliderRow(const QString& label, const QString& unit, const std::function<void(double)>& changed,
                    int min, int max, int step)
{
    auto* w = new QWidget;
    auto* v = tight(w, 2);
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(new QLabel(label), 1);
    auto* value = mutedLabel(QString(), themeSize("text"));
    top->addWidget(value);
    v->addLayout(top);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(min, max);
    slider->setSingleStep(step);
    slider->setPageStep(step);
    const auto show = [value, unit](int x) { value->setText(QStringLiteral("%1 %2").arg(x).arg(unit)); };
    // Snapped to the step, as the slider only offers those values.
    QObject::connect(slider, &QSlider::valueChanged, slider, [slider, min, step, show, changed](int x) {
        const int snapped = min + ((x - min + step / 2) / step) * step;
        if (snapped != x) {
            slider->setValue(snapped);
            return;
        }
        show(x);
        if (changed)
            changed(x);
    });
    v->addWidget(slider);
    const auto load = [slider, show](double start) {
        {
            const QSignalBlocker block(slider);
            slider->setValue(static_cast<int>(std::lround(start)));
        }
        show(slider->value());
    };
    load(min);
    return {w, slider, load};
}

QComboBox* selectionList()
{
    auto* list = new QComboBox;
    list->setPlaceholderText(QStringLiteral("(Select one)"));
    list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    list->setMinimumContentsLength(8);
    list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return list;
}

void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget())
            old->deleteLater();
        delete item;
    }
}

QPushButton* button(const QString& text, Importance importance)
{
    auto* b = new QPushButton(text);
    applyImportance(b, importance);
    return b;
}

void showLater(const QPointer<QLabel>& label, const QString& text)
{
    if (label)
        postToThreadOf(label, [label, text] {
            if (label)
                label->setText(text);
        });
}

void runIfAlive(const QPointer<QWidget>& guard, std::function<void()> fn)
{
    if (guard)
        postToThreadOf(guard, [guard, fn = std::move(fn)] {
            if (guard)
                fn();
        });
}

void runInBackground(TaskRunner* tasks, std::function<void()> fn)
{
    if (tasks)
        tasks->start([fn = std::move(fn)](DoneSignal&) { fn(); }, "settings");
}

} // namespace quorax::settingsform
