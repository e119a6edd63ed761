/*
 * Computes SHA-256 through OpenSSL, in one call or piece by piece, and draws random bytes, with
 * to_hex() rendering digests and UUIDs. A Sha256 object takes its update() calls first and then a
 * single hex_digest(), which finalizes the context.
 */
#include "vorlan/common/hash.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "vorlan/common/error.hpp"

namespace vorlan {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 is unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to 32 for SHA-256; the buffer has room for the largest digest OpenSSL offers.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[32];
  EVP_Digest(bytes.data(), bytes.size(), md, nullptr, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), 32));
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, so that the shift gives an index from 0 to 15: 0xE9 becomes 14 and 9, "e9".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw Error("no random bytes available");
  return out;
}

std::string uuid4_hex() {
  std::string b = random_bytes(16);
  // Puts the version into the high half: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // Puts the variant into the top two bits: 0xFF becomes 0xBF.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return to_hex(b);
}

}  // namespace vorlan
