/*
 * Runs the daily log and the limiter for failed requests against temporary folders, with clocks
 * the tests set by hand. The clock lambdas read a local time point by reference, so assigning to
 * it moves the logger's time with no waiting. Files are compared byte for byte for the day split,
 * the stamps and the line ends, while the limiter's lines are caught through the log's echo.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "server/core/log.h"

using namespace mirelo::server;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime work out whether daylight saving time applies, so that the log, turning the
  // time back into local time, shows the same hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(DailyLog, OneFilePerDayOneLinePerEvent) {
  auto home = fs::temp_directory_path() / ("mirelo_log_" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  DailyLog log(home);
  auto t = localTime(2026, 3, 9, 23, 59, 58);
  log.setClock([&] { return t; });
  log.log("启动监听成功（开始监听UDP/TCP端口：9413）");
  log.log("已停止监听");
  t = localTime(2026, 3, 10, 0, 0, 1);
  log.log("next day");

  EXPECT_EQ(readFile(home / "Logs" / "2026-03-09.log"),
            "[2026-03-09 23:59:58] 启动监听成功（开始监听UDP/TCP端口：9413）\r\n"
            "[2026-03-09 23:59:58] 已停止监听\r\n");
  EXPECT_EQ(readFile(home / "Logs" / "2026-03-10.log"), "[2026-03-10 00:00:01] next day\r\n");
  fs::remove_all(home);
}

TEST(DailyLog, ErrorsWhileLoggingAreIgnored) {
  // The Logs "folder" is a file: nothing can be written, nothing is thrown.
  auto home = fs::temp_directory_path() / ("mirelo_log_bad_" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  std::ofstream(home / "Logs") << "not a folder";
  DailyLog log(home);
  EXPECT_NO_THROW(log.log("lost line"));
  DailyLog nowhere("/proc/mirelo-cannot-exist");
  EXPECT_NO_THROW(nowhere.log("lost line"));
  fs::remove_all(home);
}

TEST(ErrorSink, ALineForEachFailureUntilTheLimitThenTheCountOfTheRest) {
  auto home = fs::temp_directory_path() / ("mirelo_sink_" + std::to_string(::getpid()));
  fs::remove_all(home);
  DailyLog log(home);
  std::vector<std::string> lines;
  log.setEcho([&](const std::string& l) { lines.push_back(l.substr(l.find("] ") + 2)); });
  ErrorSink sink(log, 3);
  auto t = std::chrono::steady_clock::now();
  sink.setClock([&] { return t; });
  sink.failed(67, "user2", "date out of range");
  // Line breaks become blanks, so text from outside cannot start a log line of its own.
  sink.failed("FTP RETR", "", "550 No such file.\r\nforged");
  // The first of these takes the third and last line; the other nine are counted by suppressed().
  for (int i = 0; i < 10; ++i) sink.failed(70, "user3", "busy");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "请求失败：代码 67，帐号 user2，date out of range");
  EXPECT_EQ(lines[1], "请求失败：FTP RETR，帐号 (未登录)，550 No such file.  forged");
  EXPECT_EQ(sink.suppressed(), 9u);
  t += std::chrono::seconds(20);  // one more line's worth
  sink.failed(70, "user3", "busy");
  // Two lines for one failure: the count of the nine left out comes first and goes back to zero,
  // then the new failure itself.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "另有 9 个失败的请求未记入日志");
  EXPECT_EQ(sink.suppressed(), 0u);
  fs::remove_all(home);
}

}  // namespace
