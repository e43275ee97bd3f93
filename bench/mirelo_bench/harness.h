// mirelo-bench's harness: the simulated clients of a run and the main thread's io_context they
// live on. It makes clients for accounts, connects them (plain or TLS, with the tickets of an
// earlier round), logs them in (all at once or a batch at a time) and runs the I/O until a
// scenario's condition holds or its time is up. Main thread only: every client and every
// scenario callback runs inside runUntil().
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/mirelo_bench/client.h"
#include "bench/mirelo_bench/options.h"

namespace mirelo::bench {

class Bench {
 public:
  explicit Bench(Options& o) : o_(o) {}

  ~Bench();
  // Keeps each TLS client's session (with the server's ticket) for its account's next connection,
  // and ends the connections with a close alert (OpenSSL keeps only such sessions resumable).
  void keepTickets(const std::vector<Client*>& cs);
  // How many of `cs` resumed a session.
  std::size_t resumed(const std::vector<Client*>& cs);
  // Makes clients for accounts [first, first + n).
  std::vector<Client*> make(int first, int n);
  // Runs the I/O until `done` holds or `seconds` passed. Returns whether `done` held.
  bool runUntil(const std::function<bool()>& done, double seconds);
  void sleep(double seconds);
  // Connects, keeping a bounded number of handshakes in flight (the listen backlog is finite).
  void connect(const std::vector<Client*>& cs);
  void sendLogin(Client& c);
  // Logs the clients in (at most `batch` logins in flight; 0: all at once) and waits until each
  // has its directory and, when its ID is known, its own state. Returns the seconds taken.
  double login(const std::vector<Client*>& cs, int batch = 0);
  // One login before the measured ones brings the account list, so that every simulated client
  // knows its own user ID from the start. The scout then leaves again.
  void scout();
  // Counts of failed clients, with the first reason.
  std::size_t failures(const std::vector<Client*>& cs, std::string* first = nullptr);
  asio::io_context& io() { return io_; }
  std::vector<std::unique_ptr<Client>>& clients() { return clients_; }
  std::unordered_map<std::string, std::int32_t>& directory() { return directory_; }

 private:
  Options& o_;
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> tlsContext_;  // outlives the clients' TLS streams
  std::unordered_map<int, SSL_SESSION*> tickets_;  // by account, to resume with
  std::vector<std::unique_ptr<Client>> clients_;
  std::unordered_map<std::string, std::int32_t> directory_;
};

}  // namespace mirelo::bench
