// Measures what the server core's costs depend on and prints it: one password verification at
// the default hash cost, seeding a 10 000-account organisation and loading it as the directory,
// on SQLite and, when the test scripts started them, on PostgreSQL and MariaDB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/schema.h"
#include "server/org/loader.h"
#include "server/org/password.h"
#include "server/org/seed.h"
#include "server/testing/test_database.h"

using namespace mirelo::server;
using Clock = std::chrono::steady_clock;

namespace {

// Fractional milliseconds, so timings below one millisecond don't round to zero.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the first line that starts with "model name" and skips the colon and the blank after it;
// where the file can't be opened or has no such line, the loop ends and the fixed text is
// returned.
std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

void passwordCost() {
  HashCost cost = defaultHashCost();
  std::string hash = hashPassword("pass", cost);
  std::vector<double> samples;
  // The hash is made once, outside the timing, so the 40 samples hold verification alone.
  for (int i = 0; i < 40; ++i) {
    auto t0 = Clock::now();
    bool ok = checkPassword(hash, "pass").ok;
    samples.push_back(ms(Clock::now() - t0));
    if (!ok) std::cerr << "verification failed\n";
  }
  std::sort(samples.begin(), samples.end());
  // With 40 sorted samples the median is index 20 and p90 index 36. Median times 10000 / 1000
  // turns milliseconds per login into seconds for 10 000: 3 ms gives 30 s.
  std::printf("argon2id verify (ops %llu, mem %zu KiB): median %.2f ms, p90 %.2f ms; "
              "10 000 logins on one core: %.1f s\n",
              cost.opsLimit, cost.memLimit / 1024, samples[samples.size() / 2],
              samples[samples.size() * 9 / 10], samples[samples.size() / 2] * 10000 / 1000);
}

void seedAndLoad(const std::string& kind) {
  auto db = test::TestDatabase::make(kind);
  if (!db) {
    std::printf("%-10s not available (run under scripts/services.sh)\n", kind.c_str());
    return;
  }
  auto s = openSession(db->target());
  createTables(*s, db->target().kind);
  // The clock starts after the tables exist, so their creation isn't counted; the seeding time
  // does include hashing the one shared password.
  auto t0 = Clock::now();
  seedDemo(*s, DemoOptions{50, 10000, "pass"});
  auto t1 = Clock::now();
  auto dir = loadOrganisation(*s, db->target().kind);
  auto t2 = Clock::now();
  std::printf("%-10s seed-demo 50 departments + 10 000 accounts: %.0f ms; directory load "
              "(%zu accounts): %.0f ms\n",
              kind.c_str(), ms(t1 - t0), dir.accounts.size(), ms(t2 - t1));
}

}  // namespace

int main() {
  std::printf("machine: %s, %u hardware threads\n", cpuModel().c_str(),
              std::thread::hardware_concurrency());
  passwordCost();
  for (const char* kind : {"sqlite", "postgresql", "mysql", "odbc"}) seedAndLoad(kind);
}
