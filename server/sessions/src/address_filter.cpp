/*
 * Tests a dotted address against a separated list of prefixes, comparing whole components as text;
 * an empty list matches nothing.
 */
#include "server/sessions/address_filter.h"

#include <algorithm>
#include <vector>

namespace mirelo::server {

bool addressMatches(std::string_view address, std::string_view list) {
  auto split = [](std::string_view s, auto isSep) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= s.size()) {
      std::size_t j = i;
      while (j < s.size() && !isSep(s[j])) ++j;
      parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto addr = split(address, [](char c) { return c == '.'; });
  auto entries = split(list, [](char c) { return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  for (auto e : entries) {
    while (!e.empty() && e.back() == '.') e.remove_suffix(1);
    if (e.empty()) continue;
    auto comps = split(e, [](char c) { return c == '.'; });
    // std::equal below reads as many address components as the entry has, so a longer entry must
    // not reach it.
    if (comps.size() > addr.size()) continue;
    if (std::equal(comps.begin(), comps.end(), addr.begin())) return true;
  }
  return false;
}

}  // namespace mirelo::server
