// The installed error handler and the report path every failing call of the runtime takes.
// The default handler prints the report and ends the process with status 255, as the engine
// expects of a failure inside the array runtime.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "mlx/c/error.h"
#include "runtime/error_report.h"

namespace parly::mlxrt {
namespace {

void default_handler(const char* msg, void*) {
  std::printf("MLX error: %s\n", msg);
  std::fflush(stdout);
  std::exit(255);
}

struct HandlerState {
  std::mutex mutex;
  mlx_error_handler_func handler = &default_handler;
  void* data = nullptr;
  void (*dtor)(void*) = nullptr;
};

HandlerState& state() {
  static HandlerState s;
  return s;
}

}  // namespace

int report_error(std::string_view message, const char* file, int line) {
  std::string text(message);
  text += " at ";
  text += file ? file : "?";
  text += ':';
  text += std::to_string(line);
  mlx_error_handler_func handler;
  void* data;
  {
    std::lock_guard lock(state().mutex);
    handler = state().handler;
    data = state().data;
  }
  handler(text.c_str(), data);
  return 1;
}

}  // namespace parly::mlxrt

extern "C" void mlx_set_error_handler(mlx_error_handler_func handler, void* data, void (*dtor)(void*)) {
  auto& s = parly::mlxrt::state();
  void* old_data;
  void (*old_dtor)(void*);
  {
    std::lock_guard lock(s.mutex);
    old_data = s.data;
    old_dtor = s.dtor;
    s.handler = handler ? handler : &parly::mlxrt::default_handler;
    s.data = handler ? data : nullptr;
    s.dtor = handler ? dtor : nullptr;
  }
  if (old_dtor) old_dtor(old_data);
  // Without a handler the data would never be released by a later replacement.
  if (!handler && dtor) dtor(data);
}

extern "C" void _mlx_error(const char* file, const int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(msg.data(), msg.size() + 1, fmt, args);
  va_end(args);
  parly::mlxrt::report_error(msg, file, line);
}
