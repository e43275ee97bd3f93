#include "server/core/tls.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace mirelo::server {
namespace {

std::string sslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return what + ": " + buf;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string hexFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, EVP_sha256(), md, &n)) throw std::runtime_error(sslError("certificate digest"));
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Opens for writing with the given mode; an existing file keeps its owner but gets the mode.
File createFile(const std::filesystem::path& p, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + p.string());
  ::fchmod(fd, mode);
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    throw std::runtime_error("cannot write " + p.string());
  }
  return File(f);
}

}  // namespace

std::shared_ptr<asio::ssl::context> makeServerTlsContext(const std::filesystem::path& certificate,
                                                         const std::filesystem::path& key) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                   asio::ssl::context::single_dh_use);
  // A TLS 1.2 peer asking for handshake after handshake would make us pay for each: refused.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // Sessions of a client that reconnects (and the FTP data connections of a control session)
  // resume without a full handshake.
  SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>("mirelo"), 6);
  std::error_code ec;
  ctx->use_certificate_chain_file(certificate.string(), ec);
  if (ec) throw std::runtime_error("TLS certificate " + certificate.string() + ": " + ec.message());
  ctx->use_private_key_file(key.string(), asio::ssl::context::pem, ec);
  if (ec) throw std::runtime_error("TLS key " + key.string() + ": " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1)
    throw std::runtime_error(sslError("TLS key " + key.string() + " does not match the certificate"));
  return ctx;
}

std::string makeSelfSignedCertificate(const std::filesystem::path& certificate,
                                      const std::filesystem::path& key, const std::string& commonName) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!pkey) throw std::runtime_error(sslError("key generation"));
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) throw std::runtime_error(sslError("certificate"));
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Mirelo"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (!X509_sign(x.get(), pkey.get(), EVP_sha256())) throw std::runtime_error(sslError("signing"));

  {
    File f = createFile(key, 0600);
    if (!PEM_write_PrivateKey(f.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr))
      throw std::runtime_error(sslError("writing " + key.string()));
  }
  {
    File f = createFile(certificate, 0644);
    if (!PEM_write_X509(f.get(), x.get())) throw std::runtime_error(sslError("writing " + certificate.string()));
  }
  return hexFingerprint(x.get());
}

std::string certificateFingerprint(const std::filesystem::path& certificate) {
  File f(std::fopen(certificate.c_str(), "r"));
  if (!f) throw std::runtime_error("cannot read " + certificate.string());
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x) throw std::runtime_error(sslError("no certificate in " + certificate.string()));
  return hexFingerprint(x.get());
}

}  // namespace mirelo::server

namespace mirelo::server {
namespace {

std::atomic<long long> tlsBytes{0};
std::atomic<bool> tlsCounted{false};

void* countedMalloc(std::size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p) tlsBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void countedFree(void* p, const char*, int) {
  if (!p) return;
  tlsBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void* countedRealloc(void* p, std::size_t n, const char*, int) {
  long long before = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
  void* q = std::realloc(p, n);
  if (!q) return nullptr;  // p is untouched
  tlsBytes.fetch_add(static_cast<long long>(malloc_usable_size(q)) - before, std::memory_order_relaxed);
  return q;
}

// OpenSSL's socket BIO, but writing with MSG_NOSIGNAL: a peer gone before our write (a client
// that closes right after the handshake, while the session tickets go out) must not raise
// SIGPIPE in the server.
int sendNoSignal(BIO* b, const char* data, int n) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  BIO_clear_retry_flags(b);
  ssize_t w = ::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(w);
}

const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* m = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* own = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (!own) return base;
    BIO_meth_set_write(own, sendNoSignal);
    BIO_meth_set_read(own, BIO_meth_get_read(base));
    BIO_meth_set_puts(own, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(own, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(own, BIO_meth_get_create(base));
    BIO_meth_set_destroy(own, BIO_meth_get_destroy(base));
    return static_cast<const BIO_METHOD*>(own);
  }();
  return m;
}

// A thread's room for gathering small buffers into one record (a record carries at most 16 KiB).
constexpr std::size_t kRecordBytes = 16 * 1024;

}  // namespace

namespace {

// The session ticket keys of a context: the newest seals, both open.
class TicketKeys {
 public:
  struct Key {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
    long long created = 0;  // seconds since the epoch
  };
  static constexpr long long kLifetime = 24 * 3600;

  explicit TicketKeys(std::filesystem::path file) : file_(std::move(file)) {
    load();
    if (keys_.empty() || now() - keys_.front().created >= kLifetime) rotate();
  }

  // The key that seals a new ticket (rotated when a day old).
  Key sealing() {
    std::lock_guard lock(m_);
    if (now() - keys_.front().created >= kLifetime) {
      try {
        rotate();
      } catch (const std::exception&) {
        // Not written: the key made is used all the same; the next ticket tries again.
      }
    }
    return keys_.front();
  }
  // The key named `name`, and whether it is the newest; none when unknown (a full handshake).
  std::optional<std::pair<Key, bool>> opening(const unsigned char* name) {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (std::memcmp(keys_[i].name, name, 16) == 0 && now() - keys_[i].created < 2 * kLifetime)
        return std::pair{keys_[i], i == 0};
    return std::nullopt;
  }

 private:
  static long long now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  static std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      s += digits[p[i] >> 4];
      s += digits[p[i] & 15];
    }
    return s;
  }
  static bool unhex(const std::string& s, unsigned char* out, std::size_t n) {
    if (s.size() != 2 * n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      int v = 0;
      for (char c : s.substr(2 * i, 2)) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else return false;
      }
      out[i] = static_cast<unsigned char>(v);
    }
    return true;
  }

  // One key a line: created, name, AES key, HMAC key; the newest first. A damaged line is
  // skipped (its tickets make full handshakes).
  void load() {
    std::ifstream in(file_);
    if (!in) {
      if (std::filesystem::exists(file_)) throw std::runtime_error("cannot read " + file_.string());
      return;
    }
    std::string line;
    while (std::getline(in, line) && keys_.size() < 2) {
      std::istringstream words(line);
      Key k;
      std::string name, aes, hmac;
      if (!(words >> k.created >> name >> aes >> hmac)) continue;
      if (unhex(name, k.name, 16) && unhex(aes, k.aes, 32) && unhex(hmac, k.hmac, 32)) keys_.push_back(k);
    }
  }
  // A new newest key; the newest before it is kept for the tickets it sealed.
  void rotate() {
    Key k;
    if (RAND_bytes(k.name, 16) != 1 || RAND_bytes(k.aes, 32) != 1 || RAND_bytes(k.hmac, 32) != 1)
      throw std::runtime_error(sslError("ticket key"));
    k.created = now();
    keys_.insert(keys_.begin(), k);
    if (keys_.size() > 2) keys_.resize(2);
    // Written whole next to the file, then renamed over it: a crash leaves the old keys or the new.
    auto fresh = file_;
    fresh += ".new";
    {
      File f = createFile(fresh, 0600);
      for (const auto& key : keys_)
        std::fprintf(f.get(), "%lld %s %s %s\n", key.created, hex(key.name, 16).c_str(), hex(key.aes, 32).c_str(),
                     hex(key.hmac, 32).c_str());
      if (std::fflush(f.get()) != 0) throw std::runtime_error("cannot write " + fresh.string());
    }
    std::error_code ec;
    std::filesystem::rename(fresh, file_, ec);
    if (ec) throw std::runtime_error("cannot write " + file_.string() + ": " + ec.message());
  }

  std::filesystem::path file_;
  std::mutex m_;
  std::vector<Key> keys_;
};

int ticketKeysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<TicketKeys*>(p);
      });
  return index;
}

int ticketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      int seal) {
  auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticketKeysIndex()));
  if (!keys) return -1;
  auto init = [&](const TicketKeys::Key& k, bool encrypt) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(mac, k.hmac, sizeof k.hmac, params) != 1) return false;
    return (encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, k.aes, iv)
                    : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, k.aes, iv)) == 1;
  };
  if (seal) {
    TicketKeys::Key k = keys->sealing();
    std::memcpy(name, k.name, 16);
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    return init(k, true) ? 1 : -1;
  }
  auto found = keys->opening(name);
  if (!found) return 0;
  if (!init(found->first, false)) return -1;
  return found->second ? 1 : 2;  // 2: opened with the day before's key, a new ticket follows
}

}  // namespace

void useTicketKeys(asio::ssl::context& ctx, const std::filesystem::path& file) {
  auto keys = std::make_unique<TicketKeys>(file);
  SSL_CTX* native = ctx.native_handle();
  auto* old = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(native, ticketKeysIndex()));
  if (SSL_CTX_set_ex_data(native, ticketKeysIndex(), keys.get()) != 1) throw std::runtime_error(sslError("ticket keys"));
  keys.release();
  delete old;
  SSL_CTX_set_tlsext_ticket_key_evp_cb(native, ticketKeyCallback);
  // A ticket is good for as long as its key opens it.
  SSL_CTX_set_timeout(native, 2 * TicketKeys::kLifetime);
}

bool countTlsMemory() {
  if (tlsCounted) return true;
  if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) return false;
  tlsCounted = true;
  return true;
}

long long tlsMemoryBytes() { return tlsCounted ? tlsBytes.load(std::memory_order_relaxed) : -1; }

TcpOrTls::~TcpOrTls() {
  if (ssl_) SSL_free(ssl_);
}

void TcpOrTls::useTls(asio::ssl::context& ctx, bool sessionTickets) {
  std::error_code ec;
  socket_.non_blocking(true, ec);
  ssl_ = SSL_new(ctx.native_handle());
  if (!ssl_) throw std::runtime_error(sslError("TLS session"));
  // An idle session holds no record buffers; a write may continue from another buffer holding
  // the same bytes (a gathered record is gathered again), and returns once a record is out.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // A record's header and body in one read (what is read beyond it stays buffered in OpenSSL,
  // which every read asks first).
  SSL_set_read_ahead(ssl_, 1);
  BIO* bio = BIO_new(socketMethod());
  if (!bio) throw std::runtime_error(sslError("TLS socket"));
  BIO_set_fd(bio, socket_.native_handle(), BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);
  if (!sessionTickets) SSL_set_num_tickets(ssl_, 0);
}

TcpOrTls::Outcome TcpOrTls::outcomeOf(int ret) {
  Outcome o;
  int sys = errno;
  int e = SSL_get_error(ssl_, ret);
  switch (e) {
    case SSL_ERROR_NONE:
      o.n = ret > 0 ? static_cast<std::size_t>(ret) : 0;
      break;
    case SSL_ERROR_WANT_READ:
      o.step = Step::wantRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      o.step = Step::wantWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      o.ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (unsigned long q = ERR_get_error())
        o.ec = std::error_code(static_cast<int>(q), asio::error::get_ssl_category());
      else if (sys != 0 && ret != 0)
        o.ec = std::error_code(sys, asio::error::get_system_category());
      else
        o.ec = asio::ssl::error::stream_truncated;
      break;
    default: {
      unsigned long q = ERR_peek_last_error();
      if (ERR_GET_REASON(q) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        o.ec = asio::ssl::error::stream_truncated;
      else
        o.ec = std::error_code(static_cast<int>(q ? q : 1), asio::error::get_ssl_category());
      break;
    }
  }
  ERR_clear_error();
  return o;
}

TcpOrTls::Outcome TcpOrTls::attemptHandshake() {
  std::lock_guard lock(mutex_);
  if (!socket_.is_open()) return closedOutcome();
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(ssl_);
  Outcome o = outcomeOf(r);
  if (r == 1) established_.store(true, std::memory_order_release);
  return o;
}

TcpOrTls::Outcome TcpOrTls::attemptShutdown() {
  std::lock_guard lock(mutex_);
  if (!socket_.is_open()) return closedOutcome();
  ERR_clear_error();
  errno = 0;
  int r = SSL_shutdown(ssl_);
  if (r == 0) {
    // Our alert is out; the next call waits for the peer's.
    ERR_clear_error();
    r = SSL_shutdown(ssl_);
  }
  if (r == 1) return {};
  Outcome o = outcomeOf(r);
  if (o.step == Step::done && !o.ec) o.ec = asio::ssl::error::stream_truncated;
  return o;
}

// Closed meanwhile: OpenSSL's socket BIO still holds the descriptor's number, which the system may
// have given to another connection since; nothing may reach it through this stream.
TcpOrTls::Outcome TcpOrTls::closedOutcome() { return {Step::done, asio::error::bad_descriptor, 0}; }

bool TcpOrTls::readyNow(bool reading) {
  if (!socket_.is_open()) return true;  // the next attempt reports it
  pollfd p{socket_.native_handle(), static_cast<short>(reading ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

TcpOrTls::Outcome TcpOrTls::attemptRead(void* data, std::size_t n, bool waitFirst) {
  if (n == 0) return {};
  std::lock_guard lock(mutex_);
  if (!socket_.is_open()) return closedOutcome();
  if (waitFirst && !SSL_has_pending(ssl_)) return {Step::wantRead, {}, 0};
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  int r = SSL_read_ex(ssl_, data, n, &got);
  if (r == 1) return {Step::done, {}, got};
  return outcomeOf(r);
}

TcpOrTls::Outcome TcpOrTls::attemptWrite(const std::vector<asio::const_buffer>& parts) {
  // One buffer, or a first one of a whole record or more: written as it is. Small ones are
  // gathered, up to a record, so that they cost one record and one send, not one each.
  const void* data = nullptr;
  std::size_t n = 0;
  thread_local std::vector<std::uint8_t> gathered;
  std::size_t nonEmpty = 0;
  for (auto& p : parts)
    if (p.size()) {
      if (!nonEmpty) data = p.data(), n = p.size();
      ++nonEmpty;
    }
  if (n == 0) return {};
  if (nonEmpty > 1 && n < kRecordBytes) {
    gathered.resize(kRecordBytes);
    n = 0;
    for (auto& p : parts) {
      std::size_t take = std::min(p.size(), kRecordBytes - n);
      std::memcpy(gathered.data() + n, p.data(), take);
      n += take;
      if (n == kRecordBytes) break;
    }
    data = gathered.data();
  }
  std::lock_guard lock(mutex_);
  if (!socket_.is_open()) return closedOutcome();
  ERR_clear_error();
  errno = 0;
  std::size_t wrote = 0;
  int r = SSL_write_ex(ssl_, data, n, &wrote);
  if (r == 1) return {Step::done, {}, wrote};
  return outcomeOf(r);
}

std::ptrdiff_t TcpOrTls::writeNow(const std::uint8_t* data, std::size_t n) {
  if (!ssl_) {
    ssize_t w = ::send(socket_.native_handle(), data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) return w;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
  if (!established()) return -1;
  std::lock_guard lock(mutex_);
  if (!socket_.is_open()) return -1;
  std::size_t total = 0;
  while (total < n) {
    ERR_clear_error();
    errno = 0;
    std::size_t wrote = 0;
    int r = SSL_write_ex(ssl_, data + total, n - total, &wrote);
    if (r == 1) {
      total += wrote;
      continue;
    }
    Outcome o = outcomeOf(r);
    if (o.step == Step::wantWrite) break;  // a record may be half out: the owner goes on with it
    return total ? static_cast<std::ptrdiff_t>(total) : -1;
  }
  return static_cast<std::ptrdiff_t>(total);
}

}  // namespace mirelo::server
