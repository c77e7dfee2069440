// The figures of one change to the focused text: what was there, what is wanted and what was
// deleted and typed to get there. Lengths are user-perceived characters.
#pragma once

namespace parly::app {

struct DeltaApplicationStats {
  bool changed = false;
  int previousLength = 0;
  int previewLength = 0;
  int commonPrefix = 0;
  int backspaces = 0;
  int insertedLength = 0;

  friend bool operator==(const DeltaApplicationStats&, const DeltaApplicationStats&) = default;
};

}  // namespace parly::app
