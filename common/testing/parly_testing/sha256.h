// The SHA-256 of a byte string as lowercase hex, as model listings and mirrors give it.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>

namespace parly_testing {

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace parly_testing
