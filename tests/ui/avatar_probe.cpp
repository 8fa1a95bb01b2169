// The avatar window on its own, for tests on other window systems: shows it and says "ready" on
// standard output once it has painted, then runs until killed.
#include "ui/avatar_widget.h"
#include "ui/avatar_window.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    quorax::AvatarWidget avatar;
    quorax::AvatarWindow window(&avatar);
    window.show();
    QTimer::singleShot(500, [] {
        std::puts("ready");
        std::fflush(stdout);
    });
    return app.exec();
}
