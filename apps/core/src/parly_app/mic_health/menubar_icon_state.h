// The status item's icon states. The microphone health policy turns `ready` into `micWarning`; the
// menu draws each state with its glyph and badge.
#pragma once

namespace parly::app {

enum class MenubarIconState { off, ready, loading, failed, micWarning, recording };

}  // namespace parly::app
