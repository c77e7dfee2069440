// The failure value of every program: a message plus the chain of underlying causes, outermost first.
// Commands add context on the way up; the entry point prints the whole chain joined by ": ".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace parly::common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::string cause) : message_(std::move(message)) {
    causes_.push_back(std::move(cause));
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this failure: the new text becomes the outer message, the old chain its causes.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // "outer: cause1: cause2", the form printed after "error: ".
  std::string chain() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace parly::common
