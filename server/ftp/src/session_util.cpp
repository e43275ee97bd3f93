// Small text and address helpers of the FTP sessions (see session.h).
#include "server/ftp/src/session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace mirelo::ftp {

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Length difference is folded into diff first, so "a" and "a" plus a zero byte stay unequal
// although the missing byte counts as 0. The loop runs over the longer length and never leaves
// early at a mismatch.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool sameHost(const asio::ip::address& a, const asio::ip::address& b) {
  return plain(a) == plain(b);
}

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits must fill the whole text: "12x" stops at the x, "-5" has no unsigned reading, and a
  // value above 64 bits sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string quotePath(std::string_view p) {
  std::string r;
  for (char c : p) {
    r += c;
    if (c == '"') r += '"';
  }
  return r;
}

std::string errText(int e) { return std::strerror(e); }

}  // namespace mirelo::ftp
