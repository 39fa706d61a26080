// The blocking round trip from a worker or channel thread to the window
// thread: f runs on the thread of `owner` (the window) while the caller
// waits, and its result comes back. Called on the window thread itself, f
// simply runs (a blocking queued call to the own thread would deadlock).
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <type_traits>

namespace tolvane::ui {

template <typename F>
auto CallOnWindowThread(QObject* owner, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (QThread::currentThread() == owner->thread()) return f();
  if constexpr (std::is_void_v<R>) {
    QMetaObject::invokeMethod(owner, [&f]() -> R { return f(); }, Qt::BlockingQueuedConnection);
  } else {
    R result{};
    QMetaObject::invokeMethod(owner, [&f]() -> R { return f(); }, Qt::BlockingQueuedConnection,
                              &result);
    return result;
  }
}

}  // namespace tolvane::ui
