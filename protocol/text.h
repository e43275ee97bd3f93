// GBK <-> UTF-8. Inside both programs text is UTF-8; it becomes GBK (code page 936) only on the
// wire and in history files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirelo {

// UTF-8 to GBK. A character GBK cannot hold becomes '?'; malformed UTF-8 bytes become '?' as well.
std::string utf8ToGbk(std::string_view utf8);

// GBK to UTF-8. Bytes that are not valid GBK decode as U+FFFD; never throws.
std::string gbkToUtf8(std::string_view gbk);

// Length of the longest prefix of `gbk` of at most `maxBytes` bytes that ends on a character
// boundary (a lead byte 0x81..0xFE always takes its trail byte with it).
std::size_t gbkPrefixLength(std::string_view gbk, std::size_t maxBytes);

// UTF-8 text encoded to GBK and cut to at most `maxBytes` bytes on a character boundary.
std::string utf8ToGbkCut(std::string_view utf8, std::size_t maxBytes);

// UTF-8 text cut so that its GBK form fits `maxBytes` bytes (what survives a trip through a
// field of that capacity).
std::string fitGbk(std::string_view utf8, std::size_t maxBytes);

}  // namespace mirelo
