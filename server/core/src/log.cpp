/*
 * Writes timestamped lines to one log file a day, and puts a rate limit in front of it for
 * failures. ErrorSink cleans the texts it is given and passes them to DailyLog while its token
 * bucket has tokens; the rest are counted and reported with the next line that gets through. The
 * logging calls are noexcept and swallow their own failures, so they can be made from error paths.
 */
#include "server/core/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace mirelo::server {
namespace {

std::tm localTm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format(const std::tm& tm, const char* fmt) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

DailyLog::DailyLog(std::filesystem::path home)
    : dir_(std::move(home) / "Logs"), clock_([] { return std::chrono::system_clock::now(); }) {}

std::filesystem::path DailyLog::fileFor(std::chrono::system_clock::time_point when) const {
  return dir_ / (format(localTm(when), "%Y-%m-%d") + ".log");
}

// The file is opened and closed for each line, and its name comes from the same moment as the
// stamp, so the change of day needs no extra step.
void DailyLog::log(std::string_view text) noexcept {
  try {
    auto now = clock_();
    std::string line = "[" + format(localTm(now), "%Y-%m-%d %H:%M:%S") + "] ";
    line.append(text);
    std::lock_guard lock(mutex_);
    // echo_ gets the line without its line end and runs under mutex_, in the order of the file; a
    // slow one holds up other callers. What it throws is dropped so that the file still gets the
    // line.
    if (echo_) {
      try { echo_(line); } catch (...) {}
    }
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (std::FILE* f = std::fopen(fileFor(now).c_str(), "ab")) {
      line += "\r\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  } catch (...) {
    // a log that cannot be written must never take the server down
  }
}

// The bucket starts full, so a burst of linesPerMinute failures passes at once. A limit of 0 or
// less becomes 1.
ErrorSink::ErrorSink(DailyLog& log, int linesPerMinute)
    : log_(log),
      capacity_(std::max(1, linesPerMinute)),
      tokens_(capacity_),
      refilled_(std::chrono::steady_clock::now()),
      clock_([] { return std::chrono::steady_clock::now(); }) {}

void ErrorSink::failed(int code, std::string_view account, std::string_view error) noexcept {
  try {
    failed("代码 " + std::to_string(code), account, error);
  } catch (...) {
    // Only the text could not be made (no memory): nothing else to say it with.
  }
}

// Refills by elapsed time up to capacity_, then takes one token: at 30 lines a minute, 2 seconds
// add 2 * 30 / 60 = 1 token. On success left receives the number of failures dropped since the
// last success and the counter starts again at 0; on refusal left is untouched.
bool ErrorSink::take(std::uint64_t& left) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - refilled_).count() * capacity_ / 60.0);
  refilled_ = now;
  if (tokens_ < 1.0) {
    ++suppressed_;
    return false;
  }
  tokens_ -= 1.0;
  left = std::exchange(suppressed_, 0);
  return true;
}

// Texts from the network must not forge lines.
std::string ErrorSink::clean(std::string_view t) {
  std::string out(t);
  // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

void ErrorSink::failed(std::string_view what, std::string_view account, std::string_view error) noexcept {
  try {
    std::uint64_t left = 0;
    if (!take(left)) return;
    // This extra line costs no token, so one token can yield two lines.
    if (left > 0) log_.log("另有 " + std::to_string(left) + " 个失败的请求未记入日志");
    log_.log("请求失败：" + clean(what) + "，帐号 " + (account.empty() ? std::string("(未登录)") : clean(account)) + "，" +
             clean(error));
  } catch (...) {
    // Nowhere left to say it: the log itself failed.
  }
}

void ErrorSink::internal(std::string_view where, std::string_view error) noexcept {
  try {
    std::uint64_t left = 0;
    if (!take(left)) return;
    if (left > 0) log_.log("另有 " + std::to_string(left) + " 个失败的请求未记入日志");
    log_.log("运行出错：" + clean(where) + "（" + clean(error) + "）");
  } catch (...) {
    // Nowhere left to say it: the log itself failed.
  }
}

std::uint64_t ErrorSink::suppressed() const {
  std::lock_guard lock(mutex_);
  return suppressed_;
}

}  // namespace mirelo::server
