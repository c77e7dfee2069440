// What the application may do on this desktop, asked afresh at every call. "Accessibility trust"
// is a capability probe on Linux: typing into other applications and global shortcuts need an X11
// session whose server offers XTEST and XInput 2 (a Wayland session needs none: its keys go through
// the compositor's virtual keyboard where it has one), and reading and writing their text needs the
// accessibility (AT-SPI) bus. The microphone counts as authorised when the sound server answers;
// Linux has no permission prompt.
#pragma once

#include <optional>
#include <string_view>

namespace parly::platform {

enum class AccessibilityProblem {
  noX11Desktop,        // no display at all: nothing the user can grant
  noXTest,             // the X server lacks the XTEST extension
  noXInput2,           // the X server lacks XInput 2 raw events
  noAccessibilityBus,  // the session bus has no reachable accessibility bus
};

struct AccessibilityTrust {
  std::optional<AccessibilityProblem> problem;  // nothing: trusted
  bool trusted() const { return !problem; }
  // Whether the user can mend it on this desktop (an X11 session is there).
  bool fixable() const { return problem && *problem != AccessibilityProblem::noX11Desktop; }
};

// A short text of the reason, for logs and the onboarding.
std::string_view describe(AccessibilityProblem problem);

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

class IPermissions {
 public:
  virtual ~IPermissions() = default;
  virtual AccessibilityTrust accessibilityTrust() const = 0;
  virtual MicrophoneAuthorization microphoneAuthorization() const = 0;
};

// The probes of this desktop: X11 through DISPLAY (none on a Wayland session),
// the accessibility bus through the session bus's "org.a11y.Bus" service, the sound server through
// libpulse's own connection (every address the recording would try).
class SystemPermissions final : public IPermissions {
 public:
  AccessibilityTrust accessibilityTrust() const override;
  MicrophoneAuthorization microphoneAuthorization() const override;
};

}  // namespace parly::platform
