// Failure values: context wrapping and the printed chain.
#include "common/error.h"

namespace parly::common {

// Wrapping puts a new message in front and turns the old one into the first cause; the copying
// form reuses the moving one.
Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  Error wrapped(std::move(outer), kind_);
  wrapped.peer_status_ = peer_status_;
  wrapped.causes_.reserve(causes_.size() + 1);
  // Wrapping "b: a" in "c" gives the causes b and a, printed "c: b: a".
  wrapped.causes_.push_back(std::move(message_));
  for (auto& cause : causes_) wrapped.causes_.push_back(std::move(cause));
  return wrapped;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace parly::common
