// Reading of the server's INI file. Existing installations wrote it in GBK; newer ones may write
// UTF-8. Section and key names compare case-insensitively, as Windows INI files do.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo::server {

class IniFile {
 public:
  IniFile() = default;
  // Parses text that is already UTF-8 or GBK (detected: valid UTF-8 is taken as UTF-8).
  static IniFile parse(std::string_view bytes);
  // A missing or unreadable file gives an empty IniFile (every key takes its default).
  static IniFile load(const std::filesystem::path& file);

  std::optional<std::string> find(std::string_view section, std::string_view key) const;
  std::string readString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // A value that is not a whole number (after trimming spaces) gives the default.
  int readInteger(std::string_view section, std::string_view key, int def) const;

 private:
  static std::string fold(std::string_view s);
  std::map<std::string, std::string> values_;  // "section\nkey" (folded) -> value
};

// Writes or replaces one key, keeping every other line of the file as it was (UTF-8 out).
void writeIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value);

bool isValidUtf8(std::string_view s);

}  // namespace mirelo::server
