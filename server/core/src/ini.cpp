/*
 * Reads INI text into a lookup table and edits single values in an INI file. Reading goes from raw
 * bytes through toUtf8() and splitLines() into values_, whose keys join the folded section and
 * key; find() folds its arguments the same way, and the typed readers build on it. writeIniValue()
 * works on the lines instead of the table, so comments, order and unknown lines survive an edit.
 */
#include "server/core/ini.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "protocol/text.h"

namespace mirelo::server {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b". writeIniValue() relies on this, or each rewrite would add a line at the end.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return lines;
}

// The choice is made for the whole text: one byte sequence that is not valid UTF-8 makes all of it
// be read as GBK. The byte order mark goes first so that it does not stick to the first section or
// key.
std::string toUtf8(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (isValidUtf8(bytes)) return std::string(bytes);
  return gbkToUtf8(bytes);
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    // n is the number of continuation bytes. C0 and C1 could only start overlong forms and F5
    // upwards would pass U+10FFFF, so they are refused with the stray continuation bytes.
    if (c < 0x80) n = 0;
    else if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c >= 0xE0 && c <= 0xEF) n = 2;
    else if (c >= 0xF0 && c <= 0xF4) n = 3;
    else return false;
    // i + n is the index of the last byte needed: with 2 bytes left at i = 0 and n = 2, index 2 is
    // past the end and the text is refused before s[i + k] is read.
    if (n > 0 && i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    if (n == 2) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by less than A0 is an overlong form of something below U+0800; ED followed by
      // A0 or more is a surrogate (U+D800 to U+DFFF).
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
    } else if (n == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // F0 followed by less than 90 is overlong, below U+10000; F4 followed by 90 or more lies
      // above U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return false;
    }
    i += n + 1;
  }
  return true;
}

std::string IniFile::fold(std::string_view s) {
  std::string r(trim(s));
  for (auto& ch : r) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return r;
}

IniFile IniFile::parse(std::string_view bytes) {
  IniFile ini;
  std::string section;
  // splitLines() copies every line, so nothing here points into the temporary that toUtf8()
  // returns.
  for (const auto& raw : splitLines(toUtf8(bytes))) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      // The previous section stays current, so keys after a broken header are still filed under
      // it.
      if (close == std::string_view::npos) continue;  // garbage: ignored
      // For "[Net] x" close is 4, so 3 characters from index 1 give "net" after folding; text
      // after the bracket is dropped.
      section = fold(line.substr(1, close - 1));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;  // garbage: ignored
    // A split line holds no '\n', so it separates the two parts without ambiguity. Keys ahead of
    // the first header get an empty section name.
    std::string key = section + '\n' + fold(line.substr(0, eq));
    // The first occurrence wins, as GetPrivateProfileString reads it.
    ini.values_.emplace(std::move(key), std::string(trim(line.substr(eq + 1))));
  }
  return ini;
}

// A file that cannot be opened reads as empty text, so every lookup then falls back to its
// default.
IniFile IniFile::load(const std::filesystem::path& file) { return parse(readAll(file)); }

std::optional<std::string> IniFile::find(std::string_view section, std::string_view key) const {
  auto it = values_.find(fold(section) + '\n' + fold(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string IniFile::readString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  auto v = find(section, key);
  return v ? *v : std::string(def);
}

int IniFile::readInteger(std::string_view section, std::string_view key, int def) const {
  auto v = find(section, key);
  if (!v) return def;
  std::string_view s = trim(*v);
  // from_chars takes a minus sign but no plus, so the plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The number must fill the whole value: "12" gives 12, while "12x", an empty value and one too
  // large for int give def.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return def;
  return out;
}

// Changes the first matching key in the first section of that name, or adds what is missing; a
// missing file is created. The result is written as UTF-8 without a byte order mark and with CRLF
// ends, whatever the file had before.
void writeIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value) {
  auto lines = splitLines(toUtf8(readAll(file)));
  auto sectionName = [](std::string_view l) -> std::optional<std::string_view> {
    l = trim(l);
    if (l.empty() || l.front() != '[') return std::nullopt;
    auto close = l.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return l.substr(1, close - 1);
  };
  auto same = [](std::string_view a, std::string_view b) {
    std::string fa(trim(a)), fb(trim(b));
    for (auto& c : fa) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : fb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fa == fb;
  };
  std::string entry = std::string(key) + "=" + std::string(value);
  bool inSection = false, done = false;
  std::size_t sectionEnd = lines.size();
  for (std::size_t i = 0; i < lines.size() && !done; ++i) {
    if (auto name = sectionName(lines[i])) {
      // Only the first section of that name is searched. A key added there comes before any in a
      // later section of the same name, and parse() keeps the first.
      if (inSection) { sectionEnd = i; break; }
      inSection = same(*name, section);
      continue;
    }
    if (!inSection) continue;
    auto eq = lines[i].find('=');
    // A commented-out ";Key=1" does not match Key, since the semicolon counts as part of the name.
    if (eq != std::string::npos && same(std::string_view(lines[i]).substr(0, eq), key)) {
      lines[i] = entry;
      done = true;
    }
  }
  if (!done) {
    if (inSection) {
      // insert after the last non-empty line of the section
      std::size_t at = sectionEnd;
      while (at > 0 && trim(lines[at - 1]).empty()) --at;
      // For "[A]", "x=1", "", "[B]" sectionEnd is 3 and at falls to 2, so the entry lands right
      // under x=1 and the blank line still separates the sections. The header is not blank, so at
      // stays behind it.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
    } else {
      if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(entry);
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  // The new text goes to a file beside the old one and is then renamed over it, so a failed write
  // leaves the old file whole. The inner block closes the stream before the rename.
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o) throw std::runtime_error("cannot write " + tmp.string());
    o << out;
    if (!o.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, file);
}

}  // namespace mirelo::server
