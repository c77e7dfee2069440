// Ed25519 through OpenSSL's one-shot EVP_DigestVerify (Ed25519 hashes internally: no digest type).
#include "parly_app/updates/update_signature.h"

#include <openssl/evp.h>

#include <array>

#include "common/ascii.h"
#include "parly_app/shell/app_build_info.h"

namespace parly::app {
namespace {

// The -1 also covers '=', which the decoder therefore handles before calling this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Line breaks, spaces and missing padding are all refused, so callers trim the ends first. Empty
// text decodes to an empty string, not to a failure.
std::optional<std::string> decodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group's final one or two places.
        if (!last || k < 2) return std::nullopt;
        ++padding;
        v[k] = 0;
        continue;
      }
      // A character after padding, as in "AB=C", is refused.
      if (padding > 0) return std::nullopt;
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values form 24 bits, or three bytes. "TQ==" gives 19 and 16, so bits is 0x4D0000
    // and the output is "M".
    const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    // Bits that padding discards must be zero, so each byte sequence has one accepted spelling:
    // "TR==" gives 0x4D1000 and is refused, though its first byte is also "M".
    if (padding == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
    if (padding == 1 && (bits & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// Owns the OpenSSL key through a shared_ptr; EVP_PKEY_free accepts null, so a failed creation
// needs no special case.
struct UpdatePublicKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

std::optional<UpdatePublicKey> UpdatePublicKey::fromBase64(std::string_view text) {
  const auto trimmed = common::ascii_trim(text);
  if (trimmed.empty()) return std::nullopt;
  auto raw = decodeBase64Strict(trimmed);
  // A raw Ed25519 public key is exactly 32 bytes, which is 44 base64 characters.
  if (!raw || raw->size() != 32) return std::nullopt;
  auto key = std::make_shared<Key>();
  key->pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (key->pkey == nullptr) return std::nullopt;
  return UpdatePublicKey(std::move(key));
}

bool UpdatePublicKey::verify(std::string_view message, std::string_view signatureBase64) const {
  auto signature = decodeBase64Strict(common::ascii_trim(signatureBase64));
  // Ed25519 signatures are 64 bytes; other lengths fail before OpenSSL is involved.
  if (!signature || signature->size() != 64) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // Compared with 1 because OpenSSL can also report errors as negative values, which would count
  // as true in a plain test.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::optional<UpdatePublicKey> loadPublicKey() {
  return UpdatePublicKey::fromBase64(AppBuildInfo::updaterPublicKey());
}

}  // namespace parly::app
