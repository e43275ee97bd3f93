// The server's daily log: Logs/<yyyy-mm-dd>.log under the home folder, one line per event,
// "[yyyy-mm-dd hh:mm:ss] text" in UTF-8. The file is opened and closed for every line so that an
// administrator may move or delete it at any time; errors while logging are ignored.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace mirelo::server {

class DailyLog {
 public:
  explicit DailyLog(std::filesystem::path home);

  void log(std::string_view text) noexcept;

  // The file a line written at `when` goes to.
  std::filesystem::path fileFor(std::chrono::system_clock::time_point when) const;
  std::filesystem::path currentFile() const { return fileFor(std::chrono::system_clock::now()); }

  // Also hand every line to `echo` (the console program prints them). Set before use.
  void setEcho(std::function<void(const std::string&)> echo) { echo_ = std::move(echo); }

  // For tests: the clock the log reads.
  void setClock(std::function<std::chrono::system_clock::time_point()> clock) {
    clock_ = std::move(clock);
  }

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::function<void(const std::string&)> echo_;
  std::function<std::chrono::system_clock::time_point()> clock_;
};

}  // namespace mirelo::server
