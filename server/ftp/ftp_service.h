// The server's own FTP service: one account, one home folder, every session confined to it.
//
// It runs on the caller's io_context (each session on its own strand, so the context may be run by
// several threads). File-system work (opening, listing, reading and writing blocks, CRC) runs on a
// small worker pool owned by the service, so a slow disk never stalls the io_context; transfers are
// streamed in fixed-size blocks and never held in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace asio

namespace mirelo::ftp {

struct FtpConfig {
  std::uint16_t port = 223;            // 0 picks a free port (see FtpService::port())
  std::string bindAddress = "0.0.0.0";  // "::" listens on IPv6 and IPv4
  std::string user;                     // the one account; an empty name admits nobody
  std::string password;                 // compared exactly; never logged
  std::filesystem::path homeDir;        // created when missing
  std::size_t workerThreads = 2;        // file-system workers
  // Receives one line per notable event (logins, refusals, finished transfers). Called from
  // io_context and worker threads; the service serialises the calls. Never sees a password.
  std::function<void(std::string_view)> log;
  // Receives every command that failed (a 4xx or 5xx reply): the command, the account ("" before
  // login) and the reply. Same threads and serialisation as `log`; the server writes these to its
  // daily log, rate-limited.
  std::function<void(std::string_view command, std::string_view user, std::string_view reply)> failure;
  // With a context, the service offers explicit TLS: AUTH TLS on the control connection, then
  // PBSZ 0 and PROT P for TLS on the data connections. Plain sessions work as before.
  std::shared_ptr<asio::ssl::context> tls;
};

struct StartResult {
  bool ok = false;
  std::string error;  // why the start failed, e.g. "bind 0.0.0.0:223: Address already in use"
  explicit operator bool() const { return ok; }
};

// Destroy the service before its io_context.
class FtpService {
 public:
  FtpService(asio::io_context& io, FtpConfig config);
  ~FtpService();  // stops, then waits for file-system work already running (one block at most)

  FtpService(const FtpService&) = delete;
  FtpService& operator=(const FtpService&) = delete;

  // Opens the home folder and the listening socket. May be called from any thread; returns at once.
  // A second start() on a running service is refused.
  StartResult start();

  // Closes the listening socket before returning (the port is free again), and closes every open
  // session and transfer on the io_context. Safe to call from any thread, and more than once.
  // A stopped service is not started again: create a new one.
  void stop();

  bool running() const;
  std::uint16_t port() const;        // the bound port while running, else 0
  std::size_t sessionCount() const;  // sessions still open

  struct Shared;  // state the sessions share with the service

 private:
  asio::io_context& io_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirelo::ftp
