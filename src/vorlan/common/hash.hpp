// SHA-256 (OpenSSL EVP) in lowercase hex, the one file-hash form of the system.
#pragma once

#include <string>
#include <string_view>

namespace vorlan {

// 64 lowercase hex digits of SHA-256 over `bytes`.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // 64 lowercase hex digits; the object must not be updated afterwards.
  std::string hex_digest();

 private:
  void* ctx_;
};

// Lowercase hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);
// `n` cryptographically random bytes.
std::string random_bytes(std::size_t n);
// 32 lowercase hex digits of a random (version 4) UUID.
std::string uuid4_hex();

}  // namespace vorlan
