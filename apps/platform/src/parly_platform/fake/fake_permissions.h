// Permissions a test sets by hand.
#pragma once

#include "parly_platform/permissions/permissions.h"

namespace parly::platform {

class FakePermissions final : public IPermissions {
 public:
  AccessibilityTrust accessibilityTrust() const override { return trust; }
  MicrophoneAuthorization microphoneAuthorization() const override { return microphone; }

  AccessibilityTrust trust;
  MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
};

}  // namespace parly::platform
