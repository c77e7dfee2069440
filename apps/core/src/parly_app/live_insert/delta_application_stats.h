// The figures of one change to the focused text: what was there, what is wanted and what was
// deleted and typed to get there. Lengths are user-perceived characters.
#pragma once

#include <cstdint>

namespace parly::app {

struct DeltaApplicationStats {
  bool changed = false;
  std::int64_t previousLength = 0;
  std::int64_t previewLength = 0;
  std::int64_t commonPrefix = 0;
  std::int64_t backspaces = 0;
  std::int64_t insertedLength = 0;

  friend bool operator==(const DeltaApplicationStats&, const DeltaApplicationStats&) = default;
};

}  // namespace parly::app
