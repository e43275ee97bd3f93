// The server's daily log: Logs/<yyyy-mm-dd>.log under the home folder, one line per event,
// "[yyyy-mm-dd hh:mm:ss] text" in UTF-8. The file is opened and closed for every line so that an
// administrator may move or delete it at any time; errors while logging are ignored.
#pragma once

#include <chrono>
#include <cstdint>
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

// Requests that failed, one line each in the daily log, so that somebody can see why a request
// got no answer: "请求失败：代码 67，帐号 user2，date out of range" (the command code or name, the
// account, the error's text). A flood of failing requests cannot fill the disk: at most
// `linesPerMinute` lines are written in any minute (a burst of that many at once), the rest are
// counted and the count is written with the next line that goes through.
// Threads: safe from any thread; never throws.
class ErrorSink {
 public:
  explicit ErrorSink(DailyLog& log, int linesPerMinute = 60);

  // `what`: "代码 67" style text is made from a code; FTP passes its command ("FTP RETR").
  void failed(int code, std::string_view account, std::string_view error) noexcept;
  void failed(std::string_view what, std::string_view account, std::string_view error) noexcept;
  // A step of the service itself failed (accepting, a datagram, a timer's work): "运行出错：<where>
  // （<error>）", under the same limit. The service goes on.
  void internal(std::string_view where, std::string_view error) noexcept;

  // Lines left out so far (not yet reported).
  std::uint64_t suppressed() const;

  // For tests: the clock the limit reads.
  void setClock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  // Whether a line may go now; `left` gets the lines left out before it.
  bool take(std::uint64_t& left);
  static std::string clean(std::string_view t);

  DailyLog& log_;
  const double capacity_;
  mutable std::mutex mutex_;
  double tokens_;
  std::chrono::steady_clock::time_point refilled_;
  std::uint64_t suppressed_ = 0;
  std::function<std::chrono::steady_clock::time_point()> clock_;
};

}  // namespace mirelo::server
