#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

namespace quorax {

// Runs fn on the thread of context (for widgets: the GUI thread) from any thread, always later through
// the context's event queue, also when called on that thread. Calls posted from one thread run in the
// order they were posted, so a view that follows its data this way never sees changes out of order.
// Nothing runs if context is destroyed first.
template <typename Fn>
void postToThreadOf(QObject* context, Fn&& fn)
{
    QMetaObject::invokeMethod(context, std::forward<Fn>(fn), Qt::QueuedConnection);
}

// Runs fn at once when called on the thread of context, otherwise as postToThreadOf does: for steps
// whose effect the caller on that thread expects to see when the call returns (a window opened).
template <typename Fn>
void runOnThreadOf(QObject* context, Fn&& fn)
{
    if (QThread::currentThread() == context->thread())
        std::forward<Fn>(fn)();
    else
        postToThreadOf(context, std::forward<Fn>(fn));
}

} // namespace quorax
