#include "platform/linux/desktop_linux.h"

#include "core/timing.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QThread>

#include <future>

namespace quorax::platform {

namespace {

using namespace std::chrono_literals;

// Runs fn on the GUI thread, which owns the clipboard, and waits for its answer. Gives up when the
// GUI thread does not get to it (the application is shutting down, say).
template <typename T, typename Fn>
Result<T> onGuiThread(Fn fn)
{
    QGuiApplication* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr)
        return Error("Zwischenablage nicht verfügbar");
    if (QThread::currentThread() == app->thread())
        return fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    std::future<Result<T>> answer = promise->get_future();
    QMetaObject::invokeMethod(
        app, [promise, fn]() mutable { promise->set_value(fn()); }, Qt::QueuedConnection);
    if (answer.wait_for(scaled(10s)) != std::future_status::ready)
        return Error("Zwischenablage: keine Antwort");
    return answer.get();
}

} // namespace

Result<std::string> QtClipboard::text()
{
    return onGuiThread<std::string>([]() -> Result<std::string> {
        return QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
    });
}

Error QtClipboard::setText(const std::string& text)
{
    Result<bool> done = onGuiThread<bool>([text]() -> Result<bool> {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
        return true;
    });
    return done.error();
}

} // namespace quorax::platform
