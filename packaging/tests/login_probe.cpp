// mirelo-package-login HOST PORT USER: logs in on a server's encrypted port the way a client does,
// with the password read from standard input (never on the command line, where ps shows it), and
// prints what the package test compares: the certificate's fingerprint, the login's answer and the
// departments that came with the directory. Exit 0 only for a whole login over TLS.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/wireclient/wire_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: mirelo-package-login HOST PORT USER  (the password on standard input)\n";
    return 2;
  }
  const std::string host = argv[1], user = argv[3];
  const long port = std::strtol(argv[2], nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::cerr << "mirelo-package-login: bad port " << argv[2] << "\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);

  mirelo::testing::WireClient c;
  if (!c.connect(host, static_cast<std::uint16_t>(port))) {
    std::cerr << "mirelo-package-login: cannot connect to " << host << ":" << port << "\n";
    return 1;
  }
  const std::string fp = c.startTls();
  if (fp.empty()) {
    std::cerr << "mirelo-package-login: no TLS on " << host << ":" << port << "\n";
    return 1;
  }
  std::cout << "SHA-256 " << fp << "\n";
  const auto out = c.login(user, password, std::chrono::seconds(20));
  if (!out.result.Success || !out.complete) {
    std::cout << "login failed: " << out.result.Message << "\n";
    return 1;
  }
  std::cout << "login ok\n";
  for (const auto& d : out.depts) std::cout << "dept " << d.DeptName << "\n";
  return 0;
}
