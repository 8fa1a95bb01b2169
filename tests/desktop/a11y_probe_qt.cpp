// A Qt window for the accessibility tests (run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1): a button,
// a line edit, a check box, a coloured label and a list.
//
//   a11y_probe_qt TITLE X Y WIDTH HEIGHT [EXTRA_BUTTONS]
//
// Output lines: "ready", "clicked NAME", "entry TEXTHEX", "toggled NAME 0|1", "geometry NAME X Y W H"
// (the widget's rectangle in global pixels, asked with "geometry NAME" on standard input).
// EXTRA_BUTTONS adds that many buttons ("Knopf 1" ...) in a grid, for a large tree.

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 6) {
        std::fputs("usage: a11y_probe_qt TITLE X Y WIDTH HEIGHT\n", stderr);
        return 2;
    }
    QWidget window;
    window.setWindowTitle(QString::fromUtf8(argv[1]));
    QMap<QString, QWidget*> widgets{{QStringLiteral("window"), &window}};
    auto* layout = new QVBoxLayout(&window);

    auto* send = new QPushButton(QStringLiteral("Senden"));
    QObject::connect(send, &QPushButton::clicked, [] { say(QStringLiteral("clicked Senden")); });
    layout->addWidget(send);
    widgets.insert(QStringLiteral("Senden"), send);

    auto* entry = new QLineEdit;
    entry->setAccessibleName(QStringLiteral("Eingabe"));
    QObject::connect(entry, &QLineEdit::textChanged, [](const QString& text) {
        say(QStringLiteral("entry ") + QString::fromLatin1(text.toUtf8().toHex()));
    });
    layout->addWidget(entry);
    widgets.insert(QStringLiteral("Eingabe"), entry);

    auto* check = new QCheckBox(QStringLiteral("Merken"));
    QObject::connect(check, &QCheckBox::toggled,
                     [](bool on) { say(QStringLiteral("toggled Merken %1").arg(on ? 1 : 0)); });
    layout->addWidget(check);
    widgets.insert(QStringLiteral("Merken"), check);

    // A field of one colour, to find in a screenshot.
    auto* swatch = new QLabel;
    swatch->setAccessibleName(QStringLiteral("Farbfeld"));
    swatch->setFixedSize(120, 60);
    swatch->setAutoFillBackground(true);
    QPalette pal = swatch->palette();
    pal.setColor(QPalette::Window, QColor(0, 192, 0));
    swatch->setPalette(pal);
    layout->addWidget(swatch);
    widgets.insert(QStringLiteral("Farbfeld"), swatch);

    auto* list = new QListWidget;
    list->setAccessibleName(QStringLiteral("Obst"));
    list->addItems({QStringLiteral("Äpfel"), QStringLiteral("Birnen"), QStringLiteral("Kirschen")});
    layout->addWidget(list);
    widgets.insert(QStringLiteral("Obst"), list);

    if (argc > 6) {
        auto* grid = new QGridLayout;
        for (int i = 0; i < atoi(argv[6]); ++i) {
            const QString name = QStringLiteral("Knopf %1").arg(i + 1);
            auto* button = new QPushButton(name);
            QObject::connect(button, &QPushButton::clicked,
                             [name] { say(QStringLiteral("clicked ") + name); });
            grid->addWidget(button, i / 20, i % 20);
        }
        layout->addLayout(grid);
    }

    window.setGeometry(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    window.show();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            QApplication::quit();
            return;
        }
        pending.append(buf, n);
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(nl));
            pending.remove(0, nl + 1);
            const QString cmd = line.section(' ', 0, 0);
            const QString arg = line.section(' ', 1);
            if (cmd == QLatin1String("geometry")) {
                QWidget* w = widgets.value(arg);
                const QRect r = w == nullptr   ? QRect()
                                : w == &window ? window.frameGeometry()
                                               : QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
                say(QStringLiteral("geometry %1 %2 %3 %4 %5")
                        .arg(arg)
                        .arg(r.x())
                        .arg(r.y())
                        .arg(r.width())
                        .arg(r.height()));
            }
        }
    });
    say(QStringLiteral("ready"));
    return app.exec();
}
