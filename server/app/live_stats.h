// The running server's live figures, for the operator: the session hub's live-object counts and
// what the process holds (resident memory, descriptors, threads). "admin stats" asks for them;
// a line with them goes to the daily log at a fixed interval ([ServerInfo] StatsLogInterval,
// milliseconds, one hour by default, 0: never), so that a slow leak shows before it hurts.
//
// Threads: liveFigures() from any thread; the periodic line is written by a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/admin/control.h"
#include "server/core/log.h"
#include "server/sessions/hub.h"

namespace mirelo::server {

std::vector<LiveFigure> liveFigures(const SessionHub& hub);

// The daily log's line for `figures`.
std::string liveFiguresLine(const std::vector<LiveFigure>& figures);

class LiveStatsLog {
 public:
  LiveStatsLog(std::function<std::vector<LiveFigure>()> figures, DailyLog& log, std::chrono::milliseconds interval);
  ~LiveStatsLog();
  LiveStatsLog(const LiveStatsLog&) = delete;
  LiveStatsLog& operator=(const LiveStatsLog&) = delete;

 private:
  std::function<std::vector<LiveFigure>()> figures_;
  DailyLog& log_;
  std::chrono::milliseconds interval_;
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mirelo::server
