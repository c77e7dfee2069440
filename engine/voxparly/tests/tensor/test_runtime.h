// The runtime under test with one stream's decode state beside it: the tests that drive the
// engine's pieces one by one hand `state` to each piece, as a stream's calls hand theirs.
#pragma once

#include "tensor/voxparly/model.h"

namespace voxparly {

struct TestRuntime : Model {
  using Model::Model;
  RuntimeDecodeState state;
};

}  // namespace voxparly
