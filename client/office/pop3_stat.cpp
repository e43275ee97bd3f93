/*
 * Counts the messages in a POP3 mailbox by having libcurl send STAT and picking the reply out of
 * its debug output. run() builds the URL, drives one transfer through a multi handle and hands the
 * captured line to parseStatReply. Its socket callbacks record each open descriptor, so that
 * abort() on another thread can shut it down and wake the wait. The mutex guards the descriptor
 * set and the multi pointer, and the callbacks take it themselves, so run() must not hold it while
 * calling into libcurl.
 */
#include "client/office/pop3_stat.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <memory>

namespace mirelo::client {

namespace {

std::once_flag curlInit;

// Only the text is lowered, so the prefix has to be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// The STAT answer is the first server line after our "STAT" went out. libcurl reports what it sends
// and receives to its debug callback only; nothing there is kept or logged but that one line.
struct StatWatch {
  bool statSent = false;
  std::string answer;
};

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* w = static_cast<StatWatch*>(user);
  const std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT && startsWithNoCase(text, "stat")) {
    // From here the next incoming line is the reply. Earlier lines, such as the greeting and the
    // login answers, are passed over, and once the answer is filled later ones, such as the reply
    // to QUIT, cannot replace it.
    w->statSent = true;
  } else if (type == CURLINFO_HEADER_IN && w->statSent && w->answer.empty()) {
    // The data is not null-terminated and may end in CR LF; without a line break find_first_of
    // gives npos and the whole piece is kept.
    w->answer.assign(text.substr(0, text.find_first_of("\r\n")));
  }
  return 0;
}

// Returning less than the full size would make libcurl fail the transfer as a write error.
size_t onHeader(char*, size_t size, size_t count, void*) { return size * count; }

size_t onBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// libcurl's socket callbacks: every socket it opens is known, so abort() can shut it down.
struct Pop3StatCallbacks {
  static curl_socket_t open(void* self, curlsocktype, curl_sockaddr* a) {
    auto* p = static_cast<Pop3Stat*>(self);
    std::lock_guard lock(p->mutex_);
    // Checked under the lock abort() takes: either the abort came first and no socket is made, or
    // the new one is in the set before abort() walks it.
    if (p->aborted_) return CURL_SOCKET_BAD;
    const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd >= 0) p->sockets_.insert(fd);
    return fd;
  }
  static int close(void* self, curl_socket_t fd) {
    auto* p = static_cast<Pop3Stat*>(self);
    std::lock_guard lock(p->mutex_);
    p->sockets_.erase(fd);  // before close, so abort() never touches a reused number
    return ::close(fd);
  }
};

Pop3Endpoint pop3Endpoint(const Pop3Account& account) {
  std::string_view host = account.host;
  bool tls = account.port == 995;
  if (startsWithNoCase(host, "pop3s://")) {
    tls = true;
    host.remove_prefix(8);
  } else if (startsWithNoCase(host, "pop3://")) {
    host.remove_prefix(7);
  }
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  std::string h(host);
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";  // IPv6 literal
  return {std::string(tls ? "pop3s://" : "pop3://") + h + ":" + std::to_string(account.port) + "/", tls};
}

// "+OK 3 1234" gives 3 and a bare "+OK" gives 0. "+OK 3a", a negative number or one too large for
// int gives nothing, because from_chars must succeed and use up the whole word.
std::optional<int> parseStatReply(std::string_view line) {
  if (!line.starts_with("+OK")) return std::nullopt;
  line.remove_prefix(3);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  const auto end = line.find_first_of(" \t\r\n");
  const std::string_view word = line.substr(0, end);
  if (word.empty()) return 0;
  int n = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || ptr != word.data() + word.size() || n < 0) return std::nullopt;
  return n;
}

// libcurl's global setup has to come before its other calls and run once per process, however many
// objects are created on different threads.
Pop3Stat::Pop3Stat() { std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); }); }

Pop3Stat::~Pop3Stat() = default;

void Pop3Stat::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  // Shut down but not closed: the descriptor still belongs to libcurl, which closes it through the
  // close callback. The shutdown ends pending reads and writes.
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

Pop3Result Pop3Stat::run(const Pop3Account& account) {
  Pop3Result r;
  if (account.host.empty()) {
    r.error = "no POP3 server";
    return r;
  }
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!multi || !easy) {
    r.error = "libcurl could not start";
    return r;
  }
  const Pop3Endpoint ep = pop3Endpoint(account);
  StatWatch watch;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, ep.url.c_str());
  curl_easy_setopt(e, CURLOPT_USERNAME, account.user.c_str());
  curl_easy_setopt(e, CURLOPT_PASSWORD, account.password.c_str());
  // STAT replaces the default listing command. Its reply is a single line, so NOBODY keeps libcurl
  // from waiting for a multi-line body.
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "STAT");
  curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &onDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &watch);
  // The debug callback is called only in verbose mode; without this no answer would be captured.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  // Keeps libcurl from using signals, which are unsafe for time-outs in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // an abort never waits for a name look-up
#endif
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Pop3StatCallbacks::open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Pop3StatCallbacks::close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  if (ep.tls && !account.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, account.caFile.c_str());

  {
    std::lock_guard lock(mutex_);
    // The test and the publishing of multi_ share one lock, so an abort() is either seen here or
    // finds the handle to wake.
    if (aborted_) {
      r.aborted = true;
      r.error = "aborted";
      return r;
    }
    multi_ = multi.get();
  }
  curl_multi_add_handle(multi.get(), e);
  CURLcode done = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      done = CURLE_FAILED_INIT;
      finished = true;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = m->data.result;
        finished = true;
      }
    }
    if (finished || running == 0 || aborted_) break;
    // A wake-up sent just before this call is not lost: it makes the next poll return at once.
    // Otherwise the wait ends on socket activity or after at most a second.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (aborted_) break;
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared before the handle is destroyed, so abort() can no longer wake a freed one.
    multi_ = nullptr;
  }
  curl_multi_remove_handle(multi.get(), e);
  // The connection closes with the handles (FORBID_REUSE), and libcurl says QUIT when it can.
  easy.reset();
  multi.reset();

  // Tested before the transfer's result, since a socket shut down by abort() would otherwise show
  // up as a network error. An abort that arrives just after a good answer also counts as aborted.
  if (aborted_) {
    r.aborted = true;
    r.error = "aborted";
    return r;
  }
  // The loop can end with nothing running and no completion message; done would then still be
  // CURLE_OK and pass for success.
  if (!finished) done = CURLE_RECV_ERROR;
  if (done != CURLE_OK) {
    r.error = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(done));
    return r;
  }
  const auto n = parseStatReply(watch.answer);
  if (!n) {
    r.error = "unexpected STAT answer";
    return r;
  }
  r.ok = true;
  r.count = *n;
  return r;
}

}  // namespace mirelo::client
