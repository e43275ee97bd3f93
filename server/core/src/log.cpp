#include "server/core/log.h"

#include <cstdio>
#include <ctime>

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

void DailyLog::log(std::string_view text) noexcept {
  try {
    auto now = clock_();
    std::string line = "[" + format(localTm(now), "%Y-%m-%d %H:%M:%S") + "] ";
    line.append(text);
    std::lock_guard lock(mutex_);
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

}  // namespace mirelo::server
