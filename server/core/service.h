// The server's service: start and stop sequences, the database check with its automatic restart,
// the TCP and UDP bindings on the server port and the FTP service switch.
//
// Threads: a control thread plays the part of the window thread (start, stop, the timers, the
// directory load; blocking database work is fine there, it serves no connection). A small pool
// of I/O threads runs the sockets. The organisation plugs in its directory load through
// DirectorySource, the sessions module into the bound sockets through NetworkHandler, the FTP
// module through FtpService.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "server/core/config.h"
#include "server/core/db.h"
#include "server/core/io_threads.h"
#include "server/core/log.h"
#include "server/core/tls.h"

namespace mirelo::server {

inline constexpr const char* kAppTitle = "Mirelo 服务器";

class ServerService;

// What the sessions module provides. Every call may come while other calls run on other
// threads; onAccept and onDatagram come on I/O threads, the rest on the control thread.
// A handler never calls start(), stop() or reloadDirectory() of the service from inside one of
// these calls (they wait for the control thread, which may be waiting for the sockets): post
// such work elsewhere instead.
class NetworkHandler {
 public:
  virtual ~NetworkHandler() = default;
  // Listening has begun on the server port.
  virtual void onListening(ServerService&) {}
  // A client connected; the handler owns the socket from now on.
  virtual void onAccept(asio::ip::tcp::socket socket) = 0;
  // A client connected to the TLS port; the handshake is the handler's, with `tls`. Closes
  // unless a handler speaks TLS.
  virtual void onAcceptTls(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
    (void)tls;
    asio::error_code ec;
    socket.close(ec);
  }
  // The TLS port accepts its next connection once `next` is called (from any thread): a handler
  // that bounds the handshakes in progress holds it back meanwhile, and further connections wait
  // in the kernel's accept queue.
  virtual void whenTlsAcceptable(std::function<void()> next) { next(); }
  // One datagram arrived on the server port. Answer with ServerService::sendDatagram.
  virtual void onDatagram(std::span<const std::uint8_t> data,
                          const asio::ip::udp::endpoint& from) = 0;
  // Listening ends (stop sequence, step 1): close every client connection now.
  virtual void onStopListening() = 0;
  // TimerOnlineCheck, every onlineCheckInterval while listening.
  virtual void onOnlineCheck() {}
  // The directory was (re)loaded: the sessions of accounts that stay carry over, online accounts
  // that vanished are told. On the control thread.
  virtual void onDirectoryLoaded() {}
};

// What the organisation module provides: the directory load of the start sequence and of a
// reload (throws on database errors), and the emptying of the stop sequence. On the control
// thread; the counts are read from any thread.
class DirectorySource {
 public:
  virtual ~DirectorySource() = default;
  virtual void load(soci::session& s, DbKind kind) = 0;
  virtual void clear() = 0;
  virtual std::size_t departmentCount() const = 0;
  virtual std::size_t accountCount() const = 0;
};

// Accepts and closes: what the server does until the sessions module is plugged in.
class ClosingHandler : public NetworkHandler {
 public:
  void onAccept(asio::ip::tcp::socket socket) override;
  void onDatagram(std::span<const std::uint8_t>, const asio::ip::udp::endpoint&) override {}
  void onStopListening() override {}
};

// What the FTP module provides. start() throws std::exception whose what() is the error text
// that goes into the log line; stop() must not throw.
class FtpService {
 public:
  virtual ~FtpService() = default;
  virtual void start() = 0;
  virtual void stop() noexcept = 0;
};
using FtpFactory = std::function<std::unique_ptr<FtpService>(
    const TServerConfig& config, const std::filesystem::path& home, DailyLog& log)>;

struct ServiceOptions {
  std::filesystem::path home;
  TServerConfig config;
  std::optional<DbTarget> target;               // default: from config and home
  std::chrono::milliseconds checkInterval{0};   // 0: [AutoConnect] Interval minutes
  std::chrono::milliseconds onlineCheckInterval{300000};
  std::string bindAddress = "0.0.0.0";          // all interfaces
  unsigned ioThreads = 2;  // at most; the second only while the first cannot keep up
};

// What the window (and the console) shows.
struct ServerStatus {
  std::string stateText;
  std::string caption = kAppTitle;
  bool running = false;
  std::string dbKind, dbName, portLabel;
  std::size_t deptCount = 0, accountCount = 0;
  bool checkTimerOn = false;
};

class ServerService {
 public:
  ServerService(ServiceOptions options, DailyLog& log);
  ~ServerService();
  ServerService(const ServerService&) = delete;
  ServerService& operator=(const ServerService&) = delete;

  // Set before launch(); without a directory source the start sequence fails at the load.
  void setDirectorySource(std::shared_ptr<DirectorySource> source);
  void setNetworkHandler(std::shared_ptr<NetworkHandler> handler);
  void setFtpFactory(FtpFactory factory);
  void setStatusListener(std::function<void(const ServerStatus&)> listener);

  // Program start: threads up, the start sequence, the database check timer on. Returns when
  // the start sequence has run.
  void launch();
  // Start button / restart: the start sequence. Returns when it has run.
  void start();
  // Stop sequence. byButton: the administrator pressed Stop, which also ends the database
  // check. Returns when it has run.
  void stop(bool byButton);
  // Stop sequence, then every thread ends. Called once, at exit.
  void shutdown();

  ServerStatus status() const;
  bool running() const { return status().running; }
  Database& database() { return *db_; }
  DailyLog& log() { return log_; }
  const TServerConfig& config() const { return opt_.config; }
  asio::io_context& ioContext() { return io_; }

  // The administrator's new check interval in minutes (> 0): the database check restarts with it
  // and, when it differs from the current one, it is written to Server.ini [AutoConnect].
  void setCheckInterval(int minutes);

  // Rebuilds the directory from the database (organisation window), telling online accounts
  // that vanished. Throws on database errors.
  void reloadDirectory();

  // The TLS context of the current start sequence (null while TlsPort is off or its files
  // failed to load): the FTP service shares it.
  std::shared_ptr<asio::ssl::context> tlsContext() const;

  // Sends one datagram from the server port (ignored when not listening).
  void sendDatagram(const asio::ip::udp::endpoint& to, std::vector<std::uint8_t> data);

 private:
  template <class F>
  void onControl(F&& f);
  void startSequence();
  void stopSequence(bool byButton);
  bool bindSockets(std::string& error);
  void closeSockets();
  void acceptNext(asio::ip::tcp::acceptor& acceptor, bool tls);
  void acceptOne(asio::ip::tcp::acceptor& acceptor, bool tls);
  bool openAcceptor(asio::ip::tcp::acceptor& acceptor, const asio::ip::address& addr, int port, asio::error_code& ec);
  void receiveNext();
  void armCheckTimer();
  void checkTick();
  void armOnlineTimer();
  void databaseLost();
  void setState(std::string text);
  void publish();
  // Runs a step of a handler or a timer; what it throws is said in the log (rate-limited) and the
  // service goes on.
  template <class F>
  void guarded(const char* where, F&& step) noexcept;

  ServiceOptions opt_;
  DailyLog& log_;
  ErrorSink errors_{log_};
  DbTarget target_;
  std::unique_ptr<Database> db_;
  std::shared_ptr<DirectorySource> directory_;

  asio::io_context control_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> controlWork_, ioWork_;
  std::thread controlThread_;
  std::unique_ptr<IoThreads> ioThreads_;
  std::thread::id controlThreadId_;

  asio::strand<asio::io_context::executor_type> net_;
  asio::ip::tcp::acceptor acceptor_;     // plain TCP (PlainPort)
  asio::ip::tcp::acceptor tlsAcceptor_;  // TLS (TlsPort)
  std::shared_ptr<asio::ssl::context> tls_;  // guarded by statusMutex_
  asio::ip::udp::socket udp_;
  std::array<std::uint8_t, 65536> udpBuffer_{};
  asio::ip::udp::endpoint udpFrom_;

  asio::steady_timer checkTimer_;
  asio::steady_timer onlineTimer_;
  bool checkTimerOn_ = false;
  bool started_ = false;  // directory loaded by the last start sequence

  std::shared_ptr<NetworkHandler> handler_;
  FtpFactory ftpFactory_;
  std::unique_ptr<FtpService> ftp_;

  mutable std::mutex statusMutex_;
  ServerStatus status_;
  std::function<void(const ServerStatus&)> statusListener_;
  std::atomic<bool> launched_{false}, shutDown_{false};
};

}  // namespace mirelo::server
