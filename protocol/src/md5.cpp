/*
 * Computes MD5 digests with OpenSSL, compares them and prints them as hex.
 */
#include "protocol/md5.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace mirelo {

TMd5Digest Md5OfBuffer(const void* data, std::size_t length) {
  TMd5Digest d;
  MD5(static_cast<const unsigned char*>(data), length, d.data());
  return d;
}

TMd5Digest Md5OfString(std::string_view bytes) { return Md5OfBuffer(bytes.data(), bytes.size()); }

bool Md5Same(const TMd5Digest& a, const TMd5Digest& b) { return a == b; }

// Each byte gives two digits, high half first, so 0x0A becomes "0a". Case matters where the text
// is compared: fileKeyOf asks for upper case.
std::string Md5ToHex(const TMd5Digest& d, bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace mirelo
