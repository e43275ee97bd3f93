// mirelo-ftpd: the server's FTP service on its own, for demonstrations, client tests and
// benchmarks.
//   mirelo-ftpd --home DIR --user NAME [--port N] [--bind ADDR] [--threads N]
// The password comes from the environment variable MIRELO_FTP_PASSWORD (or --password, which
// other local users can see in the process list). Prints "listening on PORT" once ready; stops
// on SIGINT/SIGTERM.
#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "server/ftp/ftp_service.h"

namespace {
int usage() {
  std::cerr << "usage: mirelo-ftpd --home DIR --user NAME [--password PW] [--port N]"
               " [--bind ADDR] [--threads N]\n"
               "       (the password may also come from MIRELO_FTP_PASSWORD)\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  mirelo::ftp::FtpConfig cfg;
  cfg.port = 2121;
  unsigned ioThreads = 1;
  if (const char* pw = std::getenv("MIRELO_FTP_PASSWORD")) cfg.password = pw;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    try {
      if (a == "--home") cfg.homeDir = v;
      else if (a == "--user") cfg.user = v;
      else if (a == "--password") cfg.password = v;
      else if (a == "--port") cfg.port = static_cast<std::uint16_t>(std::stoul(v));
      else if (a == "--bind") cfg.bindAddress = v;
      else if (a == "--threads") ioThreads = static_cast<unsigned>(std::stoul(v));
      else return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (cfg.homeDir.empty() || cfg.user.empty()) return usage();
  cfg.log = [](std::string_view line) { std::cerr << line << '\n'; };

  asio::io_context io;
  mirelo::ftp::FtpService service(io, cfg);
  auto started = service.start();
  if (!started) {
    std::cerr << "mirelo-ftpd: " << started.error << '\n';
    return 1;
  }
  std::printf("listening on %u\n", static_cast<unsigned>(service.port()));
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code, int) {
    service.stop();
    io.stop();
  });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < ioThreads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}
