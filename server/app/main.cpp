// mirelo-server: the headless server.
//   mirelo-server [--dir DIR]                    run the service until SIGINT/SIGTERM
//   mirelo-server [--dir DIR] init-db            create the tables on the configured database
//   mirelo-server [--dir DIR] seed-demo [--departments M] [--users N] [--password PW]
//   mirelo-server [--dir DIR] make-cert [--force] a self-signed TLS certificate and key; prints its fingerprint
//   mirelo-server [--dir DIR] fingerprint        the SHA-256 fingerprint of the TLS port's certificate
//   mirelo-server [--dir DIR] admin ...           the organisation from a shell (admin --help)
// DIR (default: the folder of this program) holds Server.ini, Logs/ and the FTP home FILES/FILES.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "server/admin/control.h"
#include "server/app/admin_cli.h"
#include "server/app/assemble.h"
#include "server/core/config.h"
#include "server/core/db.h"
#include "server/core/ini.h"
#include "server/core/instance_lock.h"
#include "server/core/log.h"
#include "server/core/schema.h"
#include "server/core/service.h"
#include "server/core/tls.h"
#include "server/ftp/ftp_service.h"
#include "server/office/office.h"
#include "server/org/loader.h"
#include "server/org/org.h"
#include "server/org/seed.h"
#include "server/sessions/network.h"

namespace fs = std::filesystem;
using namespace mirelo::server;

namespace {

// The TLS port's first certificate. An existing one is kept unless --force: clients have pinned it.
int makeCert(const fs::path& home, const TServerConfig& cfg, bool force) {
  const fs::path cert = home / cfg.TlsCertificate, key = home / cfg.TlsKey;
  if (!force && (fs::exists(cert) || fs::exists(key))) {
    std::cerr << "mirelo-server make-cert: " << cert.string() << " or " << key.string()
              << " exists; clients have trusted it (--force makes a new pair)\n";
    return 1;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "mirelo-server");
  try {
    std::string fp = makeSelfSignedCertificate(cert, key, host);
    std::cout << "make-cert: " << cert.string() << ", " << key.string() << "\nSHA-256 " << fp << "\n";
  } catch (const std::exception& e) {
    std::cerr << "mirelo-server make-cert: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// What clients are asked to compare when they first meet the TLS port.
int printFingerprint(const fs::path& home, const TServerConfig& cfg) {
  const fs::path cert = home / cfg.TlsCertificate;
  try {
    std::cout << "SHA-256 " << certificateFingerprint(cert) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "mirelo-server fingerprint: " << cert.string() << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int usage() {
  std::cerr << "usage: mirelo-server [--dir DIR] [init-db | seed-demo [--departments M] "
               "[--users N] [--password PW] | make-cert [--force] | fingerprint | admin --help]\n";
  return 2;
}

fs::path programFolder(const char* argv0) {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path();
  return fs::absolute(argv0).parent_path();
}

bool parseCount(const char* text, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 10'000'000) return false;
  out = static_cast<int>(v);
  return true;
}

int runServer(const fs::path& home) {
  InstanceLock lock(home);
  if (!lock.owns()) return 0;  // one server per home folder; the second ends silently

  // Every client is one descriptor: take as many as this process may have (tens of thousands of
  // sessions need more than the usual soft limit of 1 024).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // SIGINT/SIGTERM (stop) and SIGHUP (reload the directory, as the organisation window does
  // after a change) are taken by sigwait below, never by a default handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  TServerConfig cfg = loadServerConfig(home / "Server.ini");
  DailyLog log(home);
  log.setEcho([](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  std::cout << "Mirelo server in " << home.string() << "; log: " << log.currentFile().string()
            << std::endl;

  ServiceOptions opt;
  opt.home = home;
  opt.config = cfg;
  const IniFile serverIni = IniFile::load(home / "Server.ini");
  SessionSettings sessionSettings = readSessionSettings(cfg, serverIni);
  opt.onlineCheckInterval = sessionSettings.onlineCheckInterval;
  // The threads that run the sockets (every connection, accept, UDP, FTP).
  opt.ioThreads = static_cast<unsigned>(std::clamp(serverIni.readInteger("ServerInfo", "IoThreads", 2), 1, 64));
  Organisation org;
  ServerService service(opt, log);
  service.setDirectorySource(std::make_shared<OrgDirectory>(org));
  const AssembledService parts = assembleService(service, org, std::move(sessionSettings), serverIni, log, home);
  auto lastState = std::make_shared<std::string>();
  service.setStatusListener([lastState](const ServerStatus& s) {
    if (s.stateText != *lastState) {
      *lastState = s.stateText;
      std::cout << "state: " << s.stateText << "  [" << s.caption << ", " << s.deptCount
                << " departments, " << s.accountCount << " accounts]" << std::endl;
    }
  });
  service.launch();
  // "admin apply" and "admin online" from the command line.
  std::unique_ptr<AdminControl> control = openAdminControl(home, service, parts.network, log);

  int sig = 0;
  while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) {
    try {
      service.reloadDirectory();
    } catch (const std::exception& e) {
      log.log(std::string("重新读取组织结构失败：") + e.what());
    }
  }
  control.reset();
  if (parts.cluster) parts.cluster->stop();
  service.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything uses OpenSSL: what TLS sessions hold shows in the live figures.
  mirelo::server::countTlsMemory();
  fs::path home;
  std::string command;
  std::vector<std::string> adminArgs;
  bool force = false;
  DemoOptions demo;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--dir") {
      const char* v = value();
      if (!v) return usage();
      home = v;
    } else if (a == "--departments" || a == "--users") {
      const char* v = value();
      int n = 0;
      if (!v || !parseCount(v, n)) return usage();
      (a == "--users" ? demo.users : demo.departments) = n;
    } else if (a == "--password") {
      const char* v = value();
      if (!v) return usage();
      demo.password = v;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (command.empty() && a == "admin") {
      command = a;
      adminArgs.assign(argv + i + 1, argv + argc);
      break;
    } else if (a == "--force") {
      force = true;
    } else if (command.empty() && (a == "init-db" || a == "seed-demo" || a == "make-cert" || a == "fingerprint")) {
      command = a;
    } else {
      std::cerr << "mirelo-server: unknown argument '" << a << "'\n";
      return usage();
    }
  }
  if (home.empty()) home = programFolder(argv[0]);
  std::error_code ec;
  home = fs::absolute(home, ec);
  if (!fs::is_directory(home)) {
    std::cerr << "mirelo-server: " << home.string() << " is not a folder\n";
    return 2;
  }
  if (command.empty()) return runServer(home);
  if (command == "admin") return adminMain(home, adminArgs);

  TServerConfig cfg = loadServerConfig(home / "Server.ini");
  if (command == "make-cert") return makeCert(home, cfg, force);
  if (command == "fingerprint") return printFingerprint(home, cfg);
  DbTarget target = databaseTarget(cfg, home);
  try {
    auto session = openSession(target);
    if (command == "init-db") {
      createTables(*session, target.kind);
      std::cout << "init-db: tables created on " << target.describe << "\n";
    } else {
      auto t0 = std::chrono::steady_clock::now();
      seedDemo(*session, demo);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::cout << "seed-demo: " << demo.departments << " departments, " << demo.users
                << " accounts on " << target.describe << " in " << secs << " s\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "mirelo-server " << command << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
