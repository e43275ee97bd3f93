// mirelo-bench's server: with --home, a home folder prepared (Server.ini on SQLite, init-db and
// seed-demo when the database is new or was seeded with another size, a certificate for --tls)
// and mirelo-server started there for the run and stopped after it; without it, nothing (the
// bench attaches to a running server). start() fills the options' ports and the server's pid.
// Main thread only.
#pragma once

#include <memory>

#include "bench/mirelo_bench/options.h"

namespace mirelo::server::test {
class ServerProcess;
}

namespace mirelo::bench {

class Server {
 public:
  explicit Server(Options& o);
  ~Server();

  void start(int accounts, bool pacing);
  void stop();

 private:
  Options& o_;
  std::unique_ptr<server::test::ServerProcess> process_;
};

}  // namespace mirelo::bench
