// How failures leave the runtime: code inside an operation throws RuntimeError (or calls fail),
// and the C entry point runs its body through guarded(), which reports the message with its
// source position to the installed error handler and returns a non-zero status.
#pragma once

#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace parly::mlxrt {

struct RuntimeError : std::exception {
  RuntimeError(std::string msg, const char* f, int l) : message(std::move(msg)), file(f), line(l) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
  const char* file;
  int line;
};

[[noreturn]] inline void fail(std::string message, std::source_location where = std::source_location::current()) {
  throw RuntimeError(std::move(message), where.file_name(), static_cast<int>(where.line()));
}

// Passes "<message> at <file>:<line>" to the installed error handler (the default one ends the
// process) and returns 1, the status of a failed call.
int report_error(std::string_view message, const char* file, int line);

// Runs body (a callable returning void) and converts whatever it throws into a reported error
// and status 1; returns 0 when it completes.
template <class F>
int guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return 0;
  } catch (const RuntimeError& e) {
    return report_error(e.message, e.file, e.line);
  } catch (const std::bad_alloc&) {
    return report_error("[malloc] Unable to allocate memory", __FILE__, __LINE__);
  } catch (const std::exception& e) {
    return report_error(e.what(), __FILE__, __LINE__);
  } catch (...) {
    return report_error("unknown failure", __FILE__, __LINE__);
  }
}

}  // namespace parly::mlxrt
