// The environment of a program a test starts with an environment of its own: the test's entries,
// plus the sanitizer runtime's settings of the test itself (ASAN_OPTIONS and the like), so that a
// sanitizer build's child applies the same suppressions and stops on the same findings, and a
// finding in the child can be told from its standard error. Header-only.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace parly_testing {

// The sanitizer runtimes' own variables, passed on unless the test set them itself.
inline constexpr const char* kSanitizerVariables[] = {
    "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH", "LLVM_SYMBOLIZER_PATH",
};

// "NAME=value" words for posix_spawn's envp: `env`, then the sanitizer variables this process has
// and `env` does not name.
inline std::vector<std::string> child_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> words;
  for (const auto& [name, value] : env) words.push_back(name + "=" + value);
  for (const char* name : kSanitizerVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && !env.contains(name)) words.push_back(std::string(name) + "=" + value);
  }
  return words;
}

// Whether a program's standard error holds a sanitizer's report (AddressSanitizer, LeakSanitizer,
// ThreadSanitizer or UndefinedBehaviorSanitizer).
inline bool has_sanitizer_report(std::string_view err) {
  for (const std::string_view mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                      "ERROR: ThreadSanitizer", ": runtime error: "}) {
    if (err.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace parly_testing
