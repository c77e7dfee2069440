// For the tests over the engine: while a ReturningMlxErrors lives, a failed call of the MLX C
// interface comes back as its status code (and, through the bridge, as an error value) instead of
// ending the test program, as the default handler does.
#pragma once

#include "mlx/c/error.h"

namespace parly_mlx_testing {

class ReturningMlxErrors {
 public:
  ReturningMlxErrors() { mlx_set_error_handler(&ignore, nullptr, nullptr); }
  ~ReturningMlxErrors() { mlx_set_error_handler(nullptr, nullptr, nullptr); }
  ReturningMlxErrors(const ReturningMlxErrors&) = delete;
  ReturningMlxErrors& operator=(const ReturningMlxErrors&) = delete;

 private:
  static void ignore(const char*, void*) {}
};

}  // namespace parly_mlx_testing
