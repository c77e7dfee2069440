// Callbacks tied to a Qt object's life: whileAlive(context, f) runs `f` only while `context`
// exists, and otherwise does nothing (a value-returning `f` then gives its type's default). For
// callbacks that arrive on the context's own thread (scheduler tasks, platform observers, server
// replies); work from another thread comes back through runInBackground or a queued call instead.
#pragma once

#include <type_traits>
#include <utility>

#include <QObject>
#include <QPointer>

namespace parly::app {

template <typename F>
auto whileAlive(const QObject* context, F f) {
  return [guard = QPointer<const QObject>(context), f = std::move(f)](auto&&... args) mutable {
    using Result = std::invoke_result_t<F&, decltype(args)...>;
    if (!guard) return Result();
    return f(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace parly::app
