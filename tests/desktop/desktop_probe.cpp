// A plain window for the desktop tests: it reports on standard output every input event it
// receives, and answers a few requests on standard input (clipboard, geometry, state).
//
//   desktop_probe TITLE COLOR X Y WIDTH HEIGHT
//
// Output lines: "ready", "press BUTTON GX GY", "release BUTTON GX GY", "move GX GY", "wheel DX DY",
// "key KEY MODIFIERS TEXTHEX", "keyup KEY", "clip TEXTHEX", "geometry X Y W H", "state MIN MAX ACTIVE",
// "closing".

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QWheelEvent>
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

QString buttonName(Qt::MouseButton b)
{
    switch (b) {
    case Qt::LeftButton:
        return "left";
    case Qt::RightButton:
        return "right";
    case Qt::MiddleButton:
        return "middle";
    default:
        return QString::number(int(b));
    }
}

class Probe : public QWidget
{
public:
    Probe() { setFocusPolicy(Qt::StrongFocus); }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        const QPoint g = e->globalPosition().toPoint();
        say(QString("press %1 %2 %3").arg(buttonName(e->button())).arg(g.x()).arg(g.y()));
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        const QPoint g = e->globalPosition().toPoint();
        say(QString("release %1 %2 %3").arg(buttonName(e->button())).arg(g.x()).arg(g.y()));
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        const QPoint g = e->globalPosition().toPoint();
        say(QString("move %1 %2").arg(g.x()).arg(g.y()));
    }
    void wheelEvent(QWheelEvent* e) override
    {
        say(QString("wheel %1 %2").arg(e->angleDelta().x()).arg(e->angleDelta().y()));
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        say(QString("key %1 %2 %3")
                .arg(e->key(), 0, 16)
                .arg(int(e->modifiers()), 0, 16)
                .arg(QString::fromLatin1(e->text().toUtf8().toHex())));
    }
    void keyReleaseEvent(QKeyEvent* e) override
    {
        if (!e->isAutoRepeat())
            say(QString("keyup %1").arg(e->key(), 0, 16));
    }
    void closeEvent(QCloseEvent* e) override
    {
        say("closing");
        e->accept();
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 7) {
        std::fputs("usage: desktop_probe TITLE COLOR X Y WIDTH HEIGHT\n", stderr);
        return 2;
    }
    Probe probe;
    probe.setWindowTitle(QString::fromUtf8(argv[1]));
    QPalette pal = probe.palette();
    pal.setColor(QPalette::Window, QColor(QString::fromUtf8(argv[2])));
    probe.setPalette(pal);
    probe.setAutoFillBackground(true);
    probe.setGeometry(atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
    probe.show();
    probe.raise();
    probe.activateWindow();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buf, n);
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            const int space = line.indexOf(' ');
            const QByteArray cmd = space < 0 ? line : line.left(space);
            const QByteArray arg = space < 0 ? QByteArray() : line.mid(space + 1);
            if (cmd == "clip-set") {
                QApplication::clipboard()->setText(QString::fromUtf8(QByteArray::fromHex(arg)));
                say("clip-set-done");
            } else if (cmd == "clip-image") {
                QImage img(8, 8, QImage::Format_RGB32);
                img.fill(Qt::red);
                QApplication::clipboard()->setImage(img);
                say("clip-image-done");
            } else if (cmd == "clip-get") {
                say("clip " + QString::fromLatin1(QApplication::clipboard()->text().toUtf8().toHex()));
            } else if (cmd == "geometry") {
                const QRect r = probe.frameGeometry();
                say(QString("geometry %1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
            } else if (cmd == "state") {
                say(QString("state %1 %2 %3")
                        .arg(probe.isMinimized())
                        .arg(probe.isMaximized())
                        .arg(probe.isActiveWindow()));
            } else if (cmd == "id") {
                say(QString("id %1").arg(probe.winId()));
            }
        }
    });
    say("ready");
    return app.exec();
}
