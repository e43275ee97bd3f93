// MD5 digests (RFC 1321).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirelo {

using TMd5Digest = std::array<std::uint8_t, 16>;

TMd5Digest Md5OfBuffer(const void* data, std::size_t length);
TMd5Digest Md5OfString(std::string_view bytes);
bool Md5Same(const TMd5Digest& a, const TMd5Digest& b);
// 32 hexadecimal digits, uppercase unless asked otherwise.
std::string Md5ToHex(const TMd5Digest& d, bool uppercase = true);

}  // namespace mirelo
