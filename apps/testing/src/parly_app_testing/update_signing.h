// What the update tests need to play the release feed's owner: an Ed25519 key pair made at test
// time, base64 text, and waiting on the event loop for an asynchronous callback.
#pragma once

#include <openssl/evp.h>

#include <QByteArray>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "parly_app_testing/wait.h"

namespace parly_app_testing {

class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string publicKeyBase64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(len)).toBase64().toStdString();
  }

  std::string signBase64(const QByteArray& message) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.constData()),
                   static_cast<size_t>(message.size()));
    EVP_MD_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char*>(sig), static_cast<qsizetype>(len)).toBase64().toStdString();
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Runs the event loop until `start`'s callback has delivered a value (or a generous guard passes,
// which only keeps a broken test from hanging; the result is then empty).
template <typename T>
std::optional<T> awaitCallback(const std::function<void(std::function<void(T)>)>& start, int guardMs = 30000) {
  std::optional<T> result;
  QEventLoop loop;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  guard.start(guardMs);
  bool done = false;
  start([&](T value) {
    result.emplace(std::move(value));
    done = true;
    loop.quit();
  });
  if (!done) loop.exec();
  return result;
}

// Runs the event loop until `condition` holds (or the guard passes); returns whether it holds.
inline bool spinUntil(const std::function<bool()>& condition, int guardMs = 30000) {
  return waitUntil(condition, std::chrono::milliseconds(guardMs));
}

}  // namespace parly_app_testing
