// The client's one TCP connection to the server, opened directly or through a proxy. Everything
// is asynchronous: attempts, their time-outs, name look-ups and handshakes run on the event loop,
// so the window stays usable and a cancel takes effect at once. Once open, received bytes are
// framed on arrival and every whole message goes to the message callback, in arrival order.
//
// Encrypted connections: TLS (1.2 or later) starts once the TCP connection, or the proxy's tunnel,
// is up; the protocol inside is unchanged. A certificate the system trusts for the host is taken
// as is. Any other is taken only when its SHA-256 fingerprint is the one pinned for this server;
// with none pinned, the trust question decides (trust on first use) and trusted() reports the
// fingerprint to keep. A pinned server that shows another certificate is refused, without retry.
// The session ticket a server sends is kept per server (host:port) for as long as the program
// runs: the next connection to it (a reconnection, a login after a restart of the server)
// resumes the session instead of making a full handshake.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <span>

#include "client/core/proxy_handshake.h"
#include "protocol/framing.h"

class QSslSocket;
class QSslError;

namespace mirelo::client {

struct LinkOptions {
  QString host;  // server host name or dotted IPv4
  quint16 port = 0;
  ProxyKind proxy = ProxyKind::None;
  QString proxyHost;
  quint16 proxyPort = 0;
  QString proxyUser;
  QString proxyPassword;
  int attempts = 3;         // an HTTP tunnel is tried once
  int attemptTimeoutMs = 8000;
  bool tls = false;
  QString pinnedFingerprint;  // "AB:CD:…" accepted before for this host:port; empty: none yet
};

// SHA-256 of a certificate's DER form as "AB:CD:…" (what the server's make-cert prints).
QString certificateFingerprint(const QByteArray& der);

class ServerLink : public QObject {
  Q_OBJECT
 public:
  using MessageHandler = std::function<void(const MessageView&)>;

  explicit ServerLink(QObject* parent = nullptr);
  ~ServerLink() override;

  void setMessageHandler(MessageHandler h) { onMessage_ = std::move(h); }
  // Asked about a certificate that is neither trusted by the system nor pinned: the server as
  // "host:port" and the fingerprint. True trusts it. Runs on the main thread and may wait for the
  // user; the attempt's time limit is held meanwhile. Without a question such a certificate is
  // refused.
  using TrustQuestion = std::function<bool(const QString& server, const QString& fingerprint)>;
  void setTrustQuestion(TrustQuestion q) { askTrust_ = std::move(q); }

  // Starts opening; ends in opened() or failed(). Closes a previous connection first.
  void open(const LinkOptions& options);
  // Closes at once without signals (cancel, logout). What was written and not yet sent is dropped.
  void close();
  // Closes without signals like close(), but what was written still goes out first (a logout's
  // last messages: the hand-over of unacknowledged messages, the ends of calls and transfers);
  // a peer that does not take it within a few seconds is cut off.
  void closeAfterWrites();

  bool isOpen() const { return state_ == State::Open; }
  bool isOpening() const { return state_ == State::Opening; }

  // Writes one whole message; false when the connection is not open or the write failed.
  bool send(std::span<const std::uint8_t> message);
  // Hands what send() buffered to the network now, without waiting: close() drops what is still
  // buffered, so whatever must reach the server before a logout is flushed first.
  void flush();

  quint16 localPort() const;
  QString peerHost() const { return options_.host; }
  QString lastError() const { return lastError_; }
  // The last attempt failed on the server's certificate (refused or changed): retrying would
  // not help, and the reason says what to do.
  bool certificateRefused() const { return certificateRefused_; }
  // The last attempt reached the server's host directly and was refused there: nothing listens on
  // that port (for an encrypted connection, the server has no TLS port open).
  bool connectionRefused() const { return connectionRefused_; }
  bool encrypted() const;
  // The encrypted connection resumed a session of before with its ticket (no full handshake).
  bool resumed() const;
  // Drops the session ticket kept for `server` ("host:port", or a host: all its ports): the next
  // connection makes a full handshake and shows the certificate again (trust forgotten).
  static void forgetSessionTicket(const QString& server);
  // The server certificate's fingerprint on an encrypted connection; empty otherwise.
  QString peerFingerprint() const;

 signals:
  void opened();
  void failed(const QString& reason);
  // The user trusted a certificate on first use: keep `fingerprint` for this server.
  void trusted(const QString& server, const QString& fingerprint);
  // The open connection ended: closed by the peer, a socket error, or a code outside the table.
  void closed(const QString& reason);

 private:
  enum class State { Idle, Opening, Open };
  void startAttempt();
  void attemptFailed(const QString& why);
  void onConnected();
  void onReadyRead();
  void onSocketGone();
  void beginHandshake(std::optional<std::uint32_t> ipv4);
  void tunnelOpen(std::vector<std::uint8_t> leftover);
  void startTls();
  void onSslErrors(const QList<QSslError>& errors);
  void refuseCertificate(const QString& why);
  void finishOpen(const std::vector<std::uint8_t>& leftover);
  void drainFrames();
  void dropSocket(bool afterWrites = false);

  LinkOptions options_;
  State state_ = State::Idle;
  int attempt_ = 0;
  QString lastError_;
  QSslSocket* socket_ = nullptr;  // plain TCP until TLS starts on it
  TrustQuestion askTrust_;
  bool certificateRefused_ = false;
  bool connectionRefused_ = false;
  QTimer attemptTimer_;
  std::unique_ptr<ProxyHandshake> handshake_;
  std::unique_ptr<FrameReader> reader_;
  MessageHandler onMessage_;
  int lookupId_ = -1;
  quint64 generation_ = 0;  // bumps on every close, so callbacks of an old connection stop
};

}  // namespace mirelo::client
