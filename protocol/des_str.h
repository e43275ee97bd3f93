// String cipher on single DES in ECB mode, and the key every client shares.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirelo {

class EDesStringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The clients' key for chat bodies, history files and saved passwords. Only its first eight
// characters take effect.
inline constexpr std::string_view ChatKey = "wexlomTro";

// Cipher bytes of `plain` (NUL-padded to a multiple of 8). Throws EDesStringError when the text
// ends in a NUL byte.
std::string DesEncryptString(std::string_view plain, std::string_view key);
// Plain text of `cipher` with trailing NULs removed; a trailing partial block is ignored.
std::string DesDecryptString(std::string_view cipher, std::string_view key);
// DesEncryptString as lowercase hexadecimal.
std::string DesEncryptHex(std::string_view plain, std::string_view key);
// Inverse of DesEncryptHex; digits of either case; an odd last character is ignored.
std::string DesDecryptHex(std::string_view hex, std::string_view key);
// Value of a hexadecimal text ("" is 0). Throws EDesStringError on any other character.
std::int64_t HexToInt(std::string_view hex);

// One DES block, for known-answer tests: `key` and `block` are 8 bytes each.
std::string DesBlock(std::string_view key8, std::string_view block8, bool encrypt);

}  // namespace mirelo
