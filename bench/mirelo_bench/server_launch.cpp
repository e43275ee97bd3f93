// mirelo-bench's server (see server_launch.h).
#include "bench/mirelo_bench/server_launch.h"

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "bench/mirelo_bench/common.h"
#include "bench/mirelo_bench/proc_stats.h"
#include "server/testing/server_process.h"

namespace mirelo::bench {

Server::Server(Options& o) : o_(o) {}
Server::~Server() { stop(); }

void Server::start(int accounts, bool pacing) {
  // Attached mode leaves the options and process_ untouched.
  if (o_.home.empty()) return;  // attached to a running server
  fs::path home = fs::absolute(o_.home);
  fs::create_directories(home);
  fs::path bin = o_.serverBin.empty() ? fs::read_symlink("/proc/self/exe").parent_path() / "mirelo-server"
                                      : fs::path(o_.serverBin);
  if (!fs::exists(bin)) throw std::runtime_error("no server program at " + bin.string() + " (use --server)");
  // The chosen ports go back into the shared options, so whoever reads them later sees the ones
  // the server was given.
  if (o_.port == 0) o_.port = server::test::freePort();
  if (o_.tls && o_.tlsPort == 0) o_.tlsPort = server::test::freePort();
  fs::path db = home / "mirelo.db";
  fs::path stamp = home / "bench-seed.txt";
  // The stamp is compared whole: 500 accounts in 20 departments give "500 20 " plus the password,
  // and a change in any of the three discards the database.
  std::string want = std::to_string(accounts) + " " + std::to_string(o_.departments) + " " + o_.password;
  if (o_.fresh || !fs::exists(db) || readFile(stamp.string()) != want) {
    fs::remove(db);
    fs::remove(stamp);
  }
  server::test::IniOptions ini;
  ini.sqliteFile = db;
  ini.port = o_.port;
  // The probe's connections never log in: they stay for the whole run.
  ini.serverInfo = std::string("Pacing=") + (pacing ? "1" : "0") + "\r\nLoginTimeout=86400000\r\n" + o_.serverInfo;
  if (o_.tls) ini.serverInfo += "TlsPort=" + std::to_string(o_.tlsPort) + "\r\n";
  // Rewritten on every start, so ports and pacing can change while a seeded database is reused.
  server::test::writeServerIni(home / "Server.ini", ini);
  process_ = std::make_unique<server::test::ServerProcess>(bin, home);
  if (!fs::exists(db)) {
    auto t0 = Clock::now();
    process_->run({"init-db"}, false);
    process_->run({"seed-demo", "--users", std::to_string(accounts), "--departments", std::to_string(o_.departments),
                   "--password", o_.password},
                  false);
    // Written after both commands have returned, so a start broken off while seeding leaves no
    // stamp that vouches for a partial database.
    std::ofstream(stamp) << want;
    std::cerr << "prepared " << home.string() << ": " << accounts << " accounts, " << o_.departments
              << " departments in " << secondsSince(t0) << " s\n";
  }
  if (o_.tls && !fs::exists(home / "mirelo.crt")) process_->run({"make-cert"});
  process_->start(static_cast<unsigned short>(o_.port), home / "server-stdout.log");
  o_.serverPid = process_->pid();
}

void Server::stop() {
  // process_ stays null when attached, which leaves a server started elsewhere running. The
  // destructor comes here again after an explicit stop().
  if (process_) process_->stop();
}

}  // namespace mirelo::bench
