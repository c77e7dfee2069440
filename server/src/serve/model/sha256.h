// SHA-256 of a stream of bytes, as the model downloads check their files: fed piece by piece,
// read once as lower-case hex. reset() starts over (a transfer that begins again).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>

namespace serve::model {

class Sha256 {
 public:
  Sha256() { reset(); }
  void reset() {
    ctx_.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::span<const char> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{nullptr, &EVP_MD_CTX_free};
};

}  // namespace serve::model
