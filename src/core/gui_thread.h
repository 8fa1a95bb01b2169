#pragma once

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace quorax {

// Runs fn on the thread of context (for widgets: the GUI thread) from any thread. Calls posted from
// one thread run in the order they were posted. Nothing runs if context is destroyed first.
template <typename Fn>
void postToThreadOf(QObject* context, Fn&& fn)
{
    QMetaObject::invokeMethod(context, std::forward<Fn>(fn), Qt::QueuedConnection);
}

} // namespace quorax
