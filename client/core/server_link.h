// The client's one TCP connection to the server, opened directly or through a proxy. Everything
// is asynchronous: attempts, their time-outs, name look-ups and handshakes run on the event loop,
// so the window stays usable and a cancel takes effect at once. Once open, received bytes are
// framed on arrival and every whole message goes to the message callback, in arrival order.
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

class QTcpSocket;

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
};

class ServerLink : public QObject {
  Q_OBJECT
 public:
  using MessageHandler = std::function<void(const MessageView&)>;

  explicit ServerLink(QObject* parent = nullptr);
  ~ServerLink() override;

  void setMessageHandler(MessageHandler h) { onMessage_ = std::move(h); }

  // Starts opening; ends in opened() or failed(). Closes a previous connection first.
  void open(const LinkOptions& options);
  // Closes at once without signals (cancel, logout).
  void close();

  bool isOpen() const { return state_ == State::Open; }
  bool isOpening() const { return state_ == State::Opening; }

  // Writes one whole message; false when the connection is not open or the write failed.
  bool send(std::span<const std::uint8_t> message);

  quint16 localPort() const;
  QString peerHost() const { return options_.host; }
  QString lastError() const { return lastError_; }

 signals:
  void opened();
  void failed(const QString& reason);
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
  void drainFrames();
  void dropSocket();

  LinkOptions options_;
  State state_ = State::Idle;
  int attempt_ = 0;
  QString lastError_;
  QTcpSocket* socket_ = nullptr;
  QTimer attemptTimer_;
  std::unique_ptr<ProxyHandshake> handshake_;
  std::unique_ptr<FrameReader> reader_;
  MessageHandler onMessage_;
  int lookupId_ = -1;
  quint64 generation_ = 0;  // bumps on every close, so callbacks of an old connection stop
};

}  // namespace mirelo::client
