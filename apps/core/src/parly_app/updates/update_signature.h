// Checking what the release feed delivers: strict base64 (the standard alphabet, padded, nothing
// else), the build's Ed25519 public key and signatures over exact bytes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parly::app {

// Nothing for any character outside the alphabet, a length that is not a multiple of four,
// misplaced padding or padding bits that are not zero.
std::optional<std::string> decodeBase64Strict(std::string_view text);

class UpdatePublicKey {
 public:
  // Trimmed, base64-decoded, 32 bytes and accepted by OpenSSL as an Ed25519 key; else nothing.
  static std::optional<UpdatePublicKey> fromBase64(std::string_view text);
  // Whether `signatureBase64` (trimmed, strict base64) is this key's signature over `message`.
  bool verify(std::string_view message, std::string_view signatureBase64) const;

  struct Key;

 private:
  explicit UpdatePublicKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
  std::shared_ptr<Key> key_;
};

// The key of the build information (`AppBuildInfo::updaterPublicKey`), or nothing.
std::optional<UpdatePublicKey> loadPublicKey();

}  // namespace parly::app
