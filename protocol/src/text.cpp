#include "protocol/text.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace mirelo {
namespace {

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// One conversion descriptor per thread and direction: iconv_t is not safe to share.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to);
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts `in`; on a sequence it cannot convert it appends `replacement` and skips
  // `skip(in)` bytes of input.
  template <class Skip>
  std::string run(std::string_view in, std::string_view replacement, Skip skip) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    out.resize(in.size() * 2 + 8);
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    std::size_t used = 0;
    while (srcLeft > 0) {
      char* dst = out.data() + used;
      std::size_t dstLeft = out.size() - used;
      std::size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      used = out.size() - dstLeft;
      if (r != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ or EINVAL (truncated sequence at the end): replace and go on.
      std::size_t n = std::min(skip(std::string_view(src, srcLeft)), srcLeft);
      src += n;
      srcLeft -= n;
      if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
      out.replace(used, replacement.size(), replacement);
      used += replacement.size();
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t cd_;
};

// Length of the (possibly malformed) UTF-8 sequence at the start of s; at least 1.
std::size_t utf8SeqLength(std::string_view s) {
  unsigned char c = s[0];
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  return n;
}

// A GBK lead byte with a plausible trail is skipped whole, anything else one byte at a time.
std::size_t gbkSeqLength(std::string_view s) {
  unsigned char c = s[0];
  if (c >= 0x81 && c <= 0xFE && s.size() >= 2) {
    unsigned char t = s[1];
    if (t >= 0x40 && t != 0x7F && t != 0xFF) return 2;
  }
  return 1;
}

}  // namespace

std::string utf8ToGbk(std::string_view utf8) {
  if (isAscii(utf8)) return std::string(utf8);
  thread_local Converter conv("GBK", "UTF-8");
  return conv.run(utf8, "?", utf8SeqLength);
}

std::string gbkToUtf8(std::string_view gbk) {
  if (isAscii(gbk)) return std::string(gbk);
  thread_local Converter conv("UTF-8", "GBK");
  return conv.run(gbk, "\xEF\xBF\xBD", gbkSeqLength);
}

std::size_t gbkPrefixLength(std::string_view gbk, std::size_t maxBytes) {
  std::size_t i = 0;
  while (i < gbk.size()) {
    std::size_t n = static_cast<unsigned char>(gbk[i]) >= 0x81 && static_cast<unsigned char>(gbk[i]) <= 0xFE ? 2 : 1;
    if (i + n > maxBytes) break;
    i += n;
  }
  return std::min(i, gbk.size());
}

std::string utf8ToGbkCut(std::string_view utf8, std::size_t maxBytes) {
  std::string g = utf8ToGbk(utf8);
  g.resize(gbkPrefixLength(g, maxBytes));
  return g;
}

std::string fitGbk(std::string_view utf8, std::size_t maxBytes) {
  return gbkToUtf8(utf8ToGbkCut(utf8, maxBytes));
}

}  // namespace mirelo
