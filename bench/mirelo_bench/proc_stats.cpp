// mirelo-bench's look at a process through /proc (see proc_stats.h).
#include "bench/mirelo_bench/proc_stats.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace mirelo::bench {

// Reads /proc files as text and picks out or adds up their numbers. A file that cannot be opened
// gives an empty text in which the parsers find nothing, hence the zeros. CPU times and switch
// counts are running totals, so a caller measures a span by subtracting two readings.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::pair<long long, long long> memoryOf(pid_t pid) {
  if (pid <= 0) return {0, 0};
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  long long hwm = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atoll(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atoll(line.c_str() + 6);
  }
  return {hwm, rss};
}

double cpuSecondsOf(pid_t pid) {
  if (pid <= 0) return 0;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last one; p + 2 lands on field 3.
  auto p = stat.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(stat.substr(p + 2));
  std::string f;
  double ut = 0, st = 0;
  // Fields 14 and 15 are user and system time in ticks: 150 and 50 at 100 ticks a second make 2 s.
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) ut = std::atof(f.c_str());
    if (i == 15) st = std::atof(f.c_str());
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double preciseCpuSecondsOf(pid_t pid) {
  double ns = 0;
  forEachThreadFile(pid, "schedstat", [&](std::istringstream& in) {
    double t = 0;
    // The first number in schedstat is the time spent running, in nanoseconds.
    if (in >> t) ns += t;
  });
  return ns / 1e9;
}

long long contextSwitchesOf(pid_t pid) {
  long long n = 0;
  forEachThreadFile(pid, "status", [&](std::istringstream& in) {
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::atoll(line.c_str() + line.find(':') + 1);
  });
  return n;
}

}  // namespace mirelo::bench
