// How many times slower than the plain build this build's code runs: 1, or more in a build
// instrumented by a sanitizer (PARLY_SANITIZE's flags make the compiler say so: AddressSanitizer
// runs code 2-3 times slower, ThreadSanitizer 5-15 times, more with every core busy). Only waits
// sized for the pace of a real-time peer use it in the programs (the client's wait for the
// server's final transcript), and every bound a test waits within (parly_testing::eventually); a
// plain build's bounds are the ones users meet.
#pragma once

#include <chrono>

namespace parly::common {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 4;
#else
inline constexpr int kTimeScale = 1;
#endif

// A bound sized for the plain build, for this build.
template <typename Rep, typename Period>
constexpr std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * kTimeScale;
}

}  // namespace parly::common
