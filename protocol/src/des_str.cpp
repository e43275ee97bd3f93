/*
 * Encrypts and decrypts strings with single DES in ECB mode through OpenSSL, either as raw bytes
 * or as hex text. The string functions pad with NULs and strip them again, and the hex functions
 * wrap those two. DesBlock handles one bare block without stripping. Bad input is reported with
 * EDesStringError.
 */
#include "protocol/des_str.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstring>

namespace mirelo {
namespace {

// The key is NUL-padded to eight bytes and used as it is: parity bits are ignored.
DES_key_schedule schedule(std::string_view key) {
  // The zeroed block supplies the padding for short keys; key bytes after the eighth have no
  // effect.
  DES_cblock k{};
  std::memcpy(k, key.data(), std::min<std::size_t>(key.size(), 8));
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  return ks;
}

void crypt(std::string& data, std::string_view key, int enc) {
  DES_key_schedule ks = schedule(key);
  // Each block is processed on its own, in place. A tail shorter than eight bytes would stay
  // unchanged, so callers bring the length to a multiple of eight first.
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    DES_cblock in, out;
    std::memcpy(in, data.data() + i, 8);
    DES_ecb_encrypt(&in, &out, &ks, enc);
    std::memcpy(data.data() + i, out, 8);
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DesEncryptString(std::string_view plain, std::string_view key) {
  // Decryption strips trailing NULs, so a text ending in one could not be restored. NULs further
  // inside survive.
  if (!plain.empty() && plain.back() == '\0')
    throw EDesStringError("Error: the last char is NULL char.");
  std::string data(plain);
  // Rounds up to whole blocks: 5 becomes 8, 8 stays 8, 9 becomes 16, and an empty text stays
  // empty.
  data.resize((data.size() + 7) / 8 * 8, '\0');
  crypt(data, key, DES_ENCRYPT);
  return data;
}

std::string DesDecryptString(std::string_view cipher, std::string_view key) {
  // An incomplete last block is dropped: 13 bytes are cut to 8.
  std::string data(cipher.substr(0, cipher.size() / 8 * 8));
  crypt(data, key, DES_DECRYPT);
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

std::string DesEncryptHex(std::string_view plain, std::string_view key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string bytes = DesEncryptString(plain, key);
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // The bytes must be unsigned, or the shift could give a negative index.
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string DesDecryptHex(std::string_view hex, std::string_view key) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // An odd last digit is ignored; a character that is not a hex digit makes HexToInt throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(HexToInt(hex.substr(i, 2)) & 0xFF);
  return DesDecryptString(bytes, key);
}

// Empty input gives 0. Beyond 16 digits the highest ones are shifted out, and sixteen f's give -1.
std::int64_t HexToInt(std::string_view hex) {
  std::uint64_t v = 0;
  for (char c : hex) {
    int d = hexDigit(c);
    if (d < 0) throw EDesStringError("Error: not a Hex String");
    v = v * 16 + static_cast<unsigned>(d);
  }
  return static_cast<std::int64_t>(v);
}

// The result has exactly eight bytes, with any NULs kept. A short block is padded and a longer one
// cut.
std::string DesBlock(std::string_view key8, std::string_view block8, bool encrypt) {
  std::string data(block8.substr(0, 8));
  data.resize(8, '\0');
  crypt(data, key8, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  return data;
}

}  // namespace mirelo
