// Measures the offline store and prints it: how many offline messages per second are stored (one
// and two writers), and how long the database side of delivering 1 000 stored messages at a login
// takes (no pauses: what Pacing 0 leaves). SQLite always; PostgreSQL and MariaDB when the test
// scripts started them (scripts/services.sh).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/des_str.h"
#include "server/office/office.h"
#include "server/core/schema.h"
#include "server/org/loader.h"
#include "server/org/seed.h"
#include "server/testing/test_database.h"

using namespace mirelo;
using namespace mirelo::server;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

// Takes the place of a connection and counts what it is sent, so no network time enters the
// delivery figure. The counters have no lock, so replies have to come from one thread at a time.
class CountingOutput : public SessionOutput {
 public:
  std::size_t messages = 0, bytes = 0;
  void reply(std::vector<std::uint8_t> m, int) override {
    ++messages;
    bytes += m.size();
  }
  bool sendTo(std::int32_t, std::vector<std::uint8_t>, int) override { return true; }
  void broadcast(std::vector<std::uint8_t>, int, std::int32_t) override {}
  bool isOnline(std::int32_t) override { return true; }
  std::optional<Requester> account(std::int32_t) override { return std::nullopt; }
  // Written at once: the rows are deleted as they would be behind a fast reader.
  void replyTracked(std::vector<std::uint8_t> m, int gap, std::function<void(bool)> done) override {
    reply(std::move(m), gap);
    // Runs on the caller's thread before this method returns, so what the caller does in it falls
    // inside the measured time.
    done(true);
  }
  // Printed but not thrown: the run goes on and still prints its figures.
  void failed(const std::string& error) override { std::cerr << "failed: " << error << "\n"; }
};

TChatMessage sample(std::int32_t from, std::int32_t to, int k) {
  TChatMessage m;
  m.SenderID = from;
  m.ReceiverID = to;
  m.Text = DesEncryptString("message number " + std::to_string(k) + " of the offline store benchmark", ChatKey);
  // Counts the encrypted text, so it has to follow the assignment of Text.
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  m.SendTime = nowDateTime();
  m.FontName = "Arial";
  m.RoomCount = 2;
  m.Room[0] = from;
  m.Room[1] = to;
  return m;
}

// Each part stores to receivers of its own (2, then 3 and 4, then 5), so the delivery at the end
// is for 1 000 messages although the earlier rows went into the same store.
void run(const std::string& kind) {
  auto tdb = test::TestDatabase::make(kind);
  if (!tdb) {
    std::cout << kind << ": not available (see scripts/services.sh)\n";
    return;
  }
  Database db(tdb->target());
  Organisation directory;
  db.with([&](soci::session& s) {
    createTables(s, tdb->target().kind);
    seedDemo(s, DemoOptions{2, 10, "pass"});
  });
  // Keeps references to db and directory, which therefore have to outlive it.
  OfficeServices office(db, directory);

  constexpr int kStored = 2000;
  auto t0 = Clock::now();
  for (int k = 0; k < kStored; ++k) office.storeMessage(sample(1, 2, k));
  const double one = kStored / seconds(Clock::now() - t0);

  t0 = Clock::now();
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      // Each writer stores half, 1 000 messages, so the total is again kStored and the two rates
      // compare directly. kStored has to stay even for that.
      for (int k = 0; k < kStored / 2; ++k) office.storeMessage(sample(1, 3 + w, k));
    });
  for (auto& t : writers) t.join();
  const double two = kStored / seconds(Clock::now() - t0);

  // 1 000 messages waiting for user 5.
  for (int k = 0; k < 1000; ++k) office.storeMessage(sample(1, 5, k));
  Requester who;
  who.userId = 5;
  CountingOutput out;
  t0 = Clock::now();
  // One call is enough: 1 000 lies below the default deliverLimit of 8 000, past which the rest
  // would wait for another login.
  office.deliverStoredMessages(who, out);
  const double deliverMs = seconds(Clock::now() - t0) * 1000.0;

  std::printf("%-10s store: %8.0f msg/s (1 writer), %8.0f msg/s (2 writers); deliver 1000 at login: %7.1f ms "
              "(%zu messages, %zu bytes)\n",
              kind.c_str(), one, two, deliverMs, out.messages, out.bytes);
}

}  // namespace

int main() {
  std::cout << "office store on " << cpuModel() << ", " << std::thread::hardware_concurrency() << " threads\n";
  for (const char* kind : {"sqlite", "postgresql", "mysql"}) {
    try {
      // A kind that throws is reported and the next one still runs.
      run(kind);
    } catch (const std::exception& e) {
      std::cout << kind << ": failed: " << e.what() << "\n";
    }
  }
}
