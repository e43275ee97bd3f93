// What the kernel says this process holds: resident memory, open descriptors, threads. Read from
// /proc/self on request (a few hundred microseconds); for the operator's figures, never a hot path.
#pragma once

namespace mirelo::server {

struct ProcessFigures {
  long long rssKiB = 0;
  long long openFiles = 0;
  long long threads = 0;
};

// Zeroes where /proc cannot be read.
ProcessFigures readProcessFigures();

}  // namespace mirelo::server
