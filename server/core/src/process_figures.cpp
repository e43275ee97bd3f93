/*
 * Reads the process's memory, thread count and open descriptors from Linux's /proc; a figure that
 * cannot be read keeps its initial value.
 */
#include "server/core/process_figures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mirelo::server {

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // atoll skips the blanks after the label and stops at the unit, so "VmRSS:   1234 kB" gives
    // 1234.
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atoll(line.c_str() + 6);
    else if (line.rfind("Threads:", 0) == 0) f.threads = std::atoll(line.c_str() + 8);
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++f.openFiles;
  if (f.openFiles > 0) --f.openFiles;  // the listing's own descriptor
  return f;
}

}  // namespace mirelo::server
