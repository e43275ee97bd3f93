// The running server's administration channel: a Unix-domain socket DIR/mirelo-server.ctl that the
// command line ("mirelo-server admin apply", "admin online") talks to. Only the server's own user
// and root may use it (the socket is created 0600 and the peer's uid is checked).
//
// One request per connection, one line each way:
//   "apply\n"  -> the stop and start sequences (clients reconnect and get the new directory);
//                 answers "ok <state text>" once the start sequence has run.
//   "online\n" -> "ok <count>" followed by one line per online account ("<id>\t<code>\t<name>").
//   "reload\n" -> the directory read again from the database, as after SIGHUP; answers "ok".
//   "stats\n"  -> "ok" followed by one line per figure ("<name>\t<value>"): the live objects of the
//                 sessions and what the process holds (see LiveFigure).
//
// Threads: the channel runs its own thread; the handlers are called there, one at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mirelo::server {

struct OnlineUser {
  int userId = 0;
  std::string userCode, userName;
};

// One figure of "stats": a name of letters and underscores, and its value.
struct LiveFigure {
  std::string name;
  long long value = 0;
};

struct AdminHandlers {
  // Stop and start; returns the state text afterwards.
  std::function<std::string()> apply;
  // The online count, and the accounts when the sessions can list them.
  std::function<std::size_t()> onlineCount;
  std::function<std::vector<OnlineUser>()> onlineUsers;
  // Reads the directory again (the organisation changed underneath, e.g. by the directory sync).
  std::function<void()> reload;
  // The live-object counts and the process's figures.
  std::function<std::vector<LiveFigure>()> stats;
};

std::filesystem::path controlSocketPath(const std::filesystem::path& home);

class AdminControl {
 public:
  // Listens on the home folder's socket (replacing a stale one). Throws std::runtime_error when
  // the socket cannot be made.
  AdminControl(const std::filesystem::path& home, AdminHandlers handlers);
  ~AdminControl();
  AdminControl(const AdminControl&) = delete;
  AdminControl& operator=(const AdminControl&) = delete;

 private:
  void run();
  void serve(int fd);

  std::filesystem::path path_;
  AdminHandlers handlers_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread thread_;
};

// The client side: sends `request` and returns the whole answer. Throws std::runtime_error when
// no server listens on that folder.
std::string adminRequest(const std::filesystem::path& home, const std::string& request);

}  // namespace mirelo::server
