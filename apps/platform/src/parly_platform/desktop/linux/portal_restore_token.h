// The RemoteDesktop portal's restore token: the desktop's leave to type keys again without asking
// the user, so it is a capability. It is never logged and never written to the settings. Where a
// Secret Service runs on the session bus (GNOME Keyring, KWallet) it is kept there; where none runs
// it is kept for the running process only, and the desktop asks again at the next start.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace parly::platform {

class IRestoreTokenStore {
 public:
  virtual ~IRestoreTokenStore() = default;
  virtual std::optional<std::string> load() = 0;
  // Replaces the stored token (the portal hands out a new one at every start). True when the token
  // outlives the process.
  virtual bool save(const std::string& token) = 0;
};

// The Secret Service on the session bus named by DBUS_SESSION_BUS_ADDRESS, the running process's
// memory besides and in its place where no Secret Service runs or it fails.
class SecretServiceRestoreTokenStore final : public IRestoreTokenStore {
 public:
  SecretServiceRestoreTokenStore();
  ~SecretServiceRestoreTokenStore() override;

  std::optional<std::string> load() override;
  bool save(const std::string& token) override;
  // A Secret Service was on the bus when the store was made.
  bool secretService() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace parly::platform
