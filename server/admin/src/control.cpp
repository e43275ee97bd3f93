/*
 * Serves short text requests on a Unix-domain socket and holds the client call that sends them.
 * The constructor sets up the socket and a pipe before it starts the thread in run(), which waits
 * on both and passes one accepted connection at a time to serve(). The destructor writes to the
 * pipe to end that loop and joins before it closes anything. The end of an answer is marked by the
 * server closing the connection, which is what adminRequest() reads up to.
 */
#include "server/admin/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mirelo::server {

namespace {

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = path.string();
  // An exact fit is refused too, since the terminating zero copied below needs a byte.
  if (p.size() >= sizeof(a.sun_path))
    throw std::runtime_error("the folder's path is too long for the administration socket: " + p);
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  return a;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A peer that has gone gives an error here; without MSG_NOSIGNAL the SIGPIPE would by default
    // end the whole process.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line, at most 256 bytes, within five seconds.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (line.size() < 256) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace

std::filesystem::path controlSocketPath(const std::filesystem::path& home) {
  return home / "mirelo-server.ctl";
}

AdminControl::AdminControl(const std::filesystem::path& home, AdminHandlers handlers)
    : path_(controlSocketPath(home)), handlers_(std::move(handlers)) {
  // Checked before a descriptor is open. The destructor does not run when a constructor throws, so
  // later failures close listenFd_ by hand.
  sockaddr_un a = addressOf(path_);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // The caller holds the folder's instance lock, so a socket file left here is stale.
  ::unlink(path_.c_str());
  // Makes bind() create the file as 0600 from the start (0777 without 0177). The mask belongs to
  // the whole process, so it is put back at once.
  mode_t old = ::umask(0177);
  int rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (rc != 0 || ::listen(listenFd_, 4) != 0) {
    std::string err = std::strerror(errno);
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on " + path_.string() + ": " + err);
  }
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  thread_ = std::thread([this] { run(); });
}

AdminControl::~AdminControl() {
  char b = 0;
  (void)!::write(wakeFd_[1], &b, 1);
  // Waits for a handler still running; closing first would pull the descriptors from under run().
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
  ::unlink(path_.c_str());
}

void AdminControl::run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at first, so a waiting connection does not delay the shutdown.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void AdminControl::serve(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      (peer.uid != 0 && peer.uid != ::geteuid())) {
    writeAll(fd, "error permission denied\n");
    return;
  }
  std::string request = readLine(fd);
  try {
    // An unset handler falls through to the unknown-request answer, as calling an empty
    // std::function would throw.
    if (request == "apply" && handlers_.apply) {
      writeAll(fd, "ok " + handlers_.apply() + "\n");
    } else if (request == "online" && handlers_.onlineCount) {
      std::string out = "ok " + std::to_string(handlers_.onlineCount()) + "\n";
      if (handlers_.onlineUsers)
        for (const auto& u : handlers_.onlineUsers())
          out += std::to_string(u.userId) + "\t" + u.userCode + "\t" + u.userName + "\n";
      writeAll(fd, out);
    } else if (request == "reload" && handlers_.reload) {
      handlers_.reload();
      writeAll(fd, "ok\n");
    } else if (request == "stats" && handlers_.stats) {
      std::string out = "ok\n";
      for (const auto& f : handlers_.stats()) out += f.name + "\t" + std::to_string(f.value) + "\n";
      writeAll(fd, out);
    } else {
      writeAll(fd, "error unknown request\n");
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread would terminate the server, so it becomes the answer.
    writeAll(fd, std::string("error ") + e.what() + "\n");
  }
}

std::string adminRequest(const std::filesystem::path& home, const std::string& request) {
  auto path = controlSocketPath(home);
  sockaddr_un a = addressOf(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("no server is running on " + home.string() + " (" + err + ")");
  }
  writeAll(fd, request + "\n");
  std::string answer;
  char buf[4096];
  for (;;) {
    // A restart waits for the database and the sockets: allow it a few minutes.
    pollfd p{fd, POLLIN, 0};
    // The five minutes apply to each wait, not to the whole answer. On a timeout whatever has
    // arrived is returned, possibly nothing, so the caller has to check the text.
    if (::poll(&p, 1, 300000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace mirelo::server
