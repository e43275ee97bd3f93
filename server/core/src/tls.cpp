#include "server/core/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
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
