// One mailbox count: connect to a POP3 server, log in, ask STAT, log out. libcurl does the talking
// (plain POP3, or POP3 over TLS for port 995 or a "pop3s://" host); the call blocks its own
// thread and can be aborted at any moment from another one.
//
// Threading: run() on one worker thread; abort() from any thread, at any time, also before run()
// starts or after it ended. An aborted Pop3Stat stays aborted.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mirelo::client {

// The POP3 client's settings: what the mail check logs in with.
struct Pop3Account {
  std::string host;      // a host name or address; "pop3s://host" asks for TLS on any port
  int port = 110;
  std::string user;
  std::string password;  // clear text, in memory only
  std::string caFile;    // PEM certificates to trust for TLS besides the system's; empty: the system's
};

struct Pop3Endpoint {
  std::string url;  // what libcurl connects to, "pop3://host:port/" or "pop3s://host:port/"
  bool tls = false;
};
// The URL for `account`: TLS when the host says "pop3s://" or the port is 995, plain otherwise.
Pop3Endpoint pop3Endpoint(const Pop3Account& account);

// The message count of a STAT answer line ("+OK 3 1234"): the first word after the status
// indicator, 0 when nothing follows it; nothing when the line is not "+OK" or the word is not a
// non-negative number.
std::optional<int> parseStatReply(std::string_view line);

struct Pop3Result {
  bool ok = false;
  bool aborted = false;
  int count = -1;     // messages in the mailbox when ok
  std::string error;  // libcurl's or our own text when not ok (never holds the password)
};

class Pop3Stat {
 public:
  Pop3Stat();
  ~Pop3Stat();
  Pop3Stat(const Pop3Stat&) = delete;
  Pop3Stat& operator=(const Pop3Stat&) = delete;

  // Logs in and counts the messages; no read time-out, so only abort() ends a silent server early.
  Pop3Result run(const Pop3Account& account);
  // Ends a running run() at once: its sockets are shut down and its wait is woken.
  void abort();

 private:
  friend struct Pop3StatCallbacks;

  std::atomic<bool> aborted_{false};
  std::mutex mutex_;      // guards sockets_ and multi_
  std::set<int> sockets_; // the sockets libcurl holds open now
  void* multi_ = nullptr; // CURLM* while run() is inside its transfer
};

}  // namespace mirelo::client
