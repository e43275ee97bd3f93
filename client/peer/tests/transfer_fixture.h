// Two (or more) clients with file transfer and the conversation flow, logged in to the real
// mirelo-server on loopback, each with a small conversation window of its own that records what
// the flow shows. For the transfer tests and the transfer benchmark.
#pragma once

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QStringList>
#include <QWidget>
#include <map>

#include "client/peer/tests/real_server.h"
#include "client/peer/ui/transfer_flow.h"

#include <QEventLoop>

namespace mirelo::test {


// A conversation window with one partner: keeps the fragments and the task panels. With
// `inPlace` it also changes elements of shown fragments (and keeps each element's last content).
class FakeHost : public client::ChatHost, public client::ChatElementHost {
 public:
  FakeHost(std::int32_t me, std::int32_t peer) : me_(me), peer_(peer) {}
  QWidget* hostWidget() override { return &widget; }
  std::vector<std::int32_t> recipients() const override { return {peer_, me_}; }
  void AppendHtml(const QString& f) override { html.push_back(f); }
  void addTaskPanel(QWidget* p) override { panels.push_back(p); }
  void removeTaskPanel(QWidget* p) override { std::erase(panels, p); }
  void setAudioOpen(bool) override {}
  void setVideoOpen(bool) override {}
  bool audioOpen() const override { return false; }
  bool videoOpen() const override { return false; }
  void showConversation(bool alert) override { alerts += alert; }
  client::ChatElementHost* elements() override { return inPlace ? this : nullptr; }
  bool setElementHtml(const QString& id, const QString& h) override {
    if (!all().contains("id=\"" + id + "\"")) return false;
    changed[id] = h;
    return true;
  }
  bool setImageSource(const QString& id, const QString& src) override {
    if (!all().contains("id=\"" + id + "\"")) return false;
    images[id] = src;
    return true;
  }
  bool setCellWidth(const QString& id, int percent) override {
    if (!all().contains("id=\"" + id + "\"")) return false;
    widths[id] = percent;
    return true;
  }
  QString all() const {
    QString s;
    for (const auto& h : html) s += h;
    return s;
  }
  QWidget widget;
  std::vector<QString> html;
  std::vector<QWidget*> panels;
  int alerts = 0;
  bool inPlace = false;
  std::map<QString, QString> changed, images;
  std::map<QString, int> widths;

 private:
  std::int32_t me_, peer_;
};

struct TransferClient {
  QTemporaryDir dir;
  std::unique_ptr<PeerClient> c;
  std::unique_ptr<client::FileTransfers> transfers;
  std::unique_ptr<client::TransferFlow> flow;
  std::unique_ptr<FakeHost> host;
  std::vector<client::TransferView> completed, ended, offers;
  std::vector<QString> messages;
  QString saveTo;           // what the save dialog answers ("" = cancel)
  QStringList proposedPaths;  // what it was opened with
  bool resumeAnswer = true;  // what the resume question answers
  int resumeAsked = 0;

  TransferClient(quint16 port, const char* user) {
    c = std::make_unique<PeerClient>("127.0.0.1", port, user);
  }
  QString appDir() const { return dir.path() + "/"; }
  bool start(const char* partner) {
    if (!c->login()) return false;
    client::FileTransfers::Options o;
    o.appDir = appDir();
    o.cacheDir = appDir() + "Cache/";
    // A quick watchdog, so that a lost peer path moves to the server within a second; failing
    // only after 6 s of silence (the program's own window is 15 s), because on the server path a
    // missing acknowledgement is sent again after 2 s, and on a loaded machine acknowledgements
    // through the server may pause longer than that.
    o.watchdogMs = 500;
    o.failAfterChecks = 12;
    transfers = std::make_unique<client::FileTransfers>(*c->session, c->directory, *c->peers, o);
    const std::int32_t peer = c->idOf(partner);
    host = std::make_unique<FakeHost>(c->myId(), peer);
    flow = std::make_unique<client::TransferFlow>(*transfers, [this](std::int32_t) { return host.get(); }, appDir());
    flow->dialogs().savePath = [this](QWidget*, const QString& proposed) {
      proposedPaths.push_back(proposed);
      return saveTo;
    };
    flow->dialogs().askResume = [this](QWidget*) {
      ++resumeAsked;
      return resumeAnswer;
    };
    flow->dialogs().message = [this](QWidget*, const QString&, const QString& text, bool) { messages.push_back(text); };
    QObject::connect(transfers.get(), &client::FileTransfers::completed, [this](const auto& v) { completed.push_back(v); });
    QObject::connect(transfers.get(), &client::FileTransfers::ended,
                     [this](const auto& v, client::TransferEnd, std::int32_t) { ended.push_back(v); });
    QObject::connect(transfers.get(), &client::FileTransfers::offerArrived, [this](const auto& v) { offers.push_back(v); });
    return peer != 0;
  }
  std::int32_t id() const { return c->myId(); }
  // Everything UDP of this side's transfer sessions closed: only the server path is left.
  void dropUdp() {
    for (const auto& t : transfers->transfers()) t->Session->Socket().setActive(false);
  }
};

inline QByteArray randomBytes(qint64 n) {
  QByteArray b(static_cast<qsizetype>(n), Qt::Uninitialized);
  auto* g = QRandomGenerator::global();
  for (qsizetype i = 0; i + 4 <= b.size(); i += 4) {
    const quint32 v = g->generate();
    memcpy(b.data() + i, &v, 4);
  }
  for (qsizetype i = b.size() & ~qsizetype(3); i < b.size(); ++i) b[i] = static_cast<char>(g->generate());
  return b;
}

inline bool writeFile(const QString& path, const QByteArray& b) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(b) == b.size();
}

// Writes `n` random bytes in pieces (large files without holding them twice); returns the MD5.
inline QByteArray writeRandomFile(const QString& path, qint64 n) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Md5);
  for (qint64 left = n; left > 0;) {
    const QByteArray piece = randomBytes(std::min<qint64>(left, 1 << 20));
    f.write(piece);
    h.addData(piece);
    left -= piece.size();
  }
  return h.result();
}

inline QByteArray md5OfFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Md5);
  h.addData(&f);
  return h.result();
}

}  // namespace mirelo::test
