// mirelo-bench's look at a process from outside, through /proc: its memory, CPU time, context
// switches and the files of its threads. Every reader gives 0 (or nothing) for a process that is
// not there. Any thread.
#pragma once

#include <sys/types.h>

#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "bench/mirelo_bench/common.h"

namespace mirelo::bench {

// The whole file (empty when unreadable).
std::string readFile(const std::string& path);

// VmHWM and VmRSS of a process in KiB (0 when unreadable).
std::pair<long long, long long> memoryOf(pid_t pid);

// CPU time of a process in seconds, in clock ticks (from /proc/PID/stat).
double cpuSecondsOf(pid_t pid);

// Reads /proc/PID/task/TID/`name` of every thread of a process (none when `pid` is not one).
template <class F>
void forEachThreadFile(pid_t pid, const char* name, F&& read) {
  if (pid <= 0) return;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(readFile((task.path() / name).string()));
    read(in);
  }
}

// CPU time of all of a process's threads in seconds, to the nanosecond (the scheduler's own
// count; the clock ticks of /proc/PID/stat are too coarse for a second or two of an idle server).
// Threads that ended meanwhile are missing: compare spans in which the server starts none.
double preciseCpuSecondsOf(pid_t pid);

// Context switches of all of a process's threads, voluntary and not (0 when unreadable). A relayed
// message that wakes a sleeping thread costs more than the work it does, and on a shared machine
// this count is steadier than CPU time.
long long contextSwitchesOf(pid_t pid);

}  // namespace mirelo::bench
