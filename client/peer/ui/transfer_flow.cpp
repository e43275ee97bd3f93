/*
 * Connects file transfers to conversation windows: it turns window commands and clicked links into
 * calls on the transfer engine, and the engine's signals into panels, fragment updates and closing
 * lines. The map from transfer id to window and panel is the shared state. An offer adds an entry,
 * the progress handlers look it up, and completion or another end removes it. A closing window
 * only clears its pointer in the entry, so reports that come later find no window and show nothing
 * in a conversation. Paths of received files are kept separately per window, so that a window can
 * tell whether a path came from a transfer it showed.
 */
#include "client/peer/ui/transfer_flow.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <chrono>

#include "client/core/settings_store.h"
#include "client/peer/ui/transfer_html.h"

namespace mirelo::client {

namespace {

// Brings a path to one absolute spelling, because received_ compares plain strings:
// "/in/x/../a.txt" and "/in/a.txt" both become "/in/a.txt". Insertion and lookup must both go
// through here. Symbolic links are not resolved.
QString clean(const QString& p) { return QDir::cleanPath(QFileInfo(p).absoluteFilePath()); }

// Link prefixes, each followed directly by the transfer id. handleLink() names the first three and
// treats whatever is left as an interruption, so a prefix added here needs its own branch there.
const char* const kLinks[] = {"TFAccept_", "TFdecline_", "TFCancel_", "TFStop_"};

}  // namespace

// File names are appended to appDir as plain text, so it must end in '/'. The transfers object is
// held by reference and must outlive the flow.
TransferFlow::TransferFlow(FileTransfers& transfers, std::function<ChatHost*(std::int32_t)> openWindowFor,
                           QString appDir, QObject* parent)
    : QObject(parent), transfers_(transfers), openWindowFor_(std::move(openWindowFor)), appDir_(std::move(appDir)) {
  artDir_ = appDir_;
  dialogs_.savePath = [](QWidget* parent, const QString& proposed) {
    return QFileDialog::getSaveFileName(parent, QStringLiteral("保存文件"), proposed);
  };
  // Any answer other than Yes counts as no, and accept() then asks for the file without resuming.
  dialogs_.askResume = [](QWidget* parent) {
    return QMessageBox::question(parent, QStringLiteral("提示"),
                                 QStringLiteral("此文件在上次传输时被中断，是否使用断点续传方式接收？"),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  dialogs_.message = [](QWidget* parent, const QString& caption, const QString& text, bool error) {
    if (error) QMessageBox::critical(parent, caption, text);
    else QMessageBox::information(parent, caption, text);
  };
  connect(&transfers_, &FileTransfers::offered, this, &TransferFlow::onOffered);
  connect(&transfers_, &FileTransfers::offerArrived, this, &TransferFlow::onOfferArrived);
  connect(&transfers_, &FileTransfers::started, this, &TransferFlow::onStarted);
  connect(&transfers_, &FileTransfers::progress, this, &TransferFlow::onProgress);
  connect(&transfers_, &FileTransfers::resumeArrived, this, &TransferFlow::onResumeArrived);
  connect(&transfers_, &FileTransfers::moving, this, &TransferFlow::onMoving);
  connect(&transfers_, &FileTransfers::completed, this, &TransferFlow::onCompleted);
  connect(&transfers_, &FileTransfers::ended, this, &TransferFlow::onEnded);
  connect(&transfers_, &FileTransfers::fileError, this, &TransferFlow::onFileError);
}

// Null for an unknown id, for an entry without a panel, and after the panel was destroyed with its
// parent widget, since the entry holds it through a QPointer.
TransferPanel* TransferFlow::panelOf(const QString& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.panel.data();
}

ChatHost* TransferFlow::hostOf(const QString& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.host;
}

// Without a window the message gets no parent widget. An empty message function drops the text.
void TransferFlow::say(ChatHost* host, const QString& caption, const QString& text, bool error) {
  if (dialogs_.message) dialogs_.message(host ? host->hostWidget() : nullptr, caption, text, error);
}

// ---- commands of the window ----

void TransferFlow::offerFile(ChatHost& host, std::int32_t personId, const QString& path) {
  offer(host, personId, path, false);
}

void TransferFlow::offer(ChatHost& host, std::int32_t personId, const QString& path, bool image) {
  QString error;
  // onOffered() learns the window from this field, so it is set only around OfferFile(). This
  // depends on the offered signal arriving during the call; once the field is null again,
  // onOffered() ignores the report.
  offering_ = &host;
  const auto r = transfers_.OfferFile(path, personId, host.recipients(), image, nullptr, &error);
  offering_ = nullptr;
  switch (r) {
    case FileTransfers::OfferResult::Ok:
      return;
    case FileTransfers::OfferResult::Duplicate:
      say(&host, QStringLiteral("提示"), QStringLiteral("有一个相同的文件传输任务正在运行！"), false);
      return;
    case FileTransfers::OfferResult::FileError:
      say(&host, QStringLiteral("错误"), path + QStringLiteral("：") + error, true);
      return;
    case FileTransfers::OfferResult::NotLoggedIn:
      say(&host, QStringLiteral("提示"), QStringLiteral("您还没有登录服务器，不能发送文件。"), false);
      return;
    case FileTransfers::OfferResult::UnknownContact:
      return;  // silently, as the offer of an unknown receiver always did
  }
}

void TransferFlow::sendScreenPicture(ChatHost& host, std::int32_t personId, const QImage& picture) {
  if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0) return;
  const QString dir = appDir_ + QStringLiteral("Screens/%1/").arg(transfers_.ownId());
  using namespace std::chrono;
  // The cast keeps the low 32 bits of the milliseconds, so the number starts over after about 49.7
  // days and cannot make a name unique by itself.
  const auto tick = static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  QString path = dir + QStringLiteral("SC%1.JPG").arg(tick);
  // Finds a free name instead of overwriting an earlier picture: if SC5000.JPG exists,
  // SC5000_1.JPG is tried, then SC5000_2.JPG.
  for (int n = 1; QFile::exists(path); ++n) path = dir + QStringLiteral("SC%1_%2.JPG").arg(tick).arg(n);
  // The folder has to exist before save() can write into it; mkpath() also succeeds when it is
  // already there.
  if (!QDir().mkpath(dir) || !picture.save(path, "JPG", 90)) {
    say(&host, QStringLiteral("错误"), QStringLiteral("无法保存屏幕图片：") + path, true);
    return;
  }
  offer(host, personId, path, true);
}

// Asks the engine's list, not entries_, so a picture still counts after its window has closed.
// Direction 0 is sending, 1 receiving.
bool TransferFlow::screenPictureInTransfer(std::int32_t personId) const {
  for (const auto& t : transfers_.transfers())
    if (t->Direction == 0 && t->IsImage && t->ReceiverID == personId) return true;
  return false;
}

int TransferFlow::outgoingTransfers(std::int32_t personId) const {
  int n = 0;
  for (const auto& t : transfers_.transfers())
    if (t->Direction == 0 && t->ReceiverID == personId) ++n;
  return n;
}

bool TransferFlow::isReceivedPath(const ChatHost& host, const QString& path) const {
  auto it = received_.find(&host);
  return it != received_.end() && it->second.count(clean(path)) != 0;
}

// Returns true for every target with a known prefix, even if nothing was done, and false only for
// links that are not about transfers.
bool TransferFlow::handleLink(ChatHost& host, const QString& target) {
  const QString t = target.trimmed();
  for (const char* prefix : kLinks) {
    const QString p = QString::fromLatin1(prefix);
    if (!t.startsWith(p)) continue;
    const QString id = t.mid(p.size());
    auto it = entries_.find(id);
    // Old links stay in the conversation after their transfer has left the map. The window
    // comparison also keeps a link from acting on a transfer shown in another window.
    if (it == entries_.end() || it->second.host != &host) return true;  // no longer known: ignored
    if (p == QLatin1String("TFAccept_")) accept(host, id);
    else if (p == QLatin1String("TFdecline_")) transfers_.DeclineFile(id);
    else if (p == QLatin1String("TFCancel_")) transfers_.CancelFile(id);
    else transfers_.InterruptFile(id, transfers_.ownId());
    return true;
  }
  return false;
}

void TransferFlow::accept(ChatHost& host, const QString& id) {
  switch (transfers_.canAccept(id)) {
    case FileTransfers::AcceptCheck::Ok:
      break;
    case FileTransfers::AcceptCheck::TooMany:
      say(&host, QStringLiteral("提示"), QStringLiteral("在其它文件或图片发送完毕之前，您不能接受新的文件传输邀请！"), false);
      return;
    default:
      return;
  }
  // Use this pointer only up to the save dialog. Events run while the dialog is open and the
  // transfer may end meanwhile, which is why the id is looked up again before accepting.
  const TTransmitFile* t = transfers_.find(id);
  QString path;
  bool resume = false;
  if (!t->IsImage) {
    path = dialogs_.savePath ? dialogs_.savePath(host.hostWidget(), proposedSavePath(t->FileName)) : QString();
    if (path.isEmpty()) return;  // the offer stays open
    rememberSaveFolder(QFileInfo(path).absolutePath());
    if (transfers_.hasPartial(id) && dialogs_.askResume) resume = dialogs_.askResume(host.hostWidget());
  }
  QString error;
  if (!transfers_.find(id)) return;  // ended while the dialog was open
  if (!transfers_.AcceptFile(id, path, resume, &error)) say(&host, QStringLiteral("错误"), error, true);
}

// ---- where received files go ----

void TransferFlow::setSaveFolderStore(SettingsStore* store, std::function<QString()> loginName) {
  store_ = store;
  loginName_ = std::move(loginName);
}

// An empty result means there is no login name, and the folder is then kept only in lastSaveDir_.
// For the login "ann" the key is "ann/FileStore".
QString TransferFlow::saveFolderKey() const {
  const QString login = loginName_ ? loginName_() : QString();
  return login.isEmpty() ? QString() : login + QStringLiteral("/FileStore");
}

QString TransferFlow::receivedFilesDir() const {
  return appDir_ + QStringLiteral("ReceivedFiles/%1/").arg(transfers_.ownId());
}

// A folder stored for the login wins over lastSaveDir_, which serves when there is no store, no
// login or no stored value.
QString TransferFlow::proposedSavePath(const QString& name) const {
  QString folder = lastSaveDir_;
  if (const QString key = saveFolderKey(); store_ && !key.isEmpty())
    folder = store_->read(key, QStringLiteral("LastSaveDir")).value_or(folder);
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
    folder = receivedFilesDir();
    QDir().mkpath(folder);  // when it cannot be made the dialog shows where it would have been
  }
  // Keeps only the last component of the offered name: "a/b.txt" is proposed as "b.txt" in the
  // chosen folder.
  return QDir(folder).filePath(QFileInfo(name).fileName());
}

void TransferFlow::rememberSaveFolder(const QString& folder) {
  lastSaveDir_ = folder;
  if (const QString key = saveFolderKey(); store_ && !key.isEmpty())
    store_->write(key, QStringLiteral("LastSaveDir"), folder);
}

// Offers still waiting for an answer count too, because an entry exists from the offer until the
// end is reported.
int TransferFlow::runningTasks(const ChatHost& host) const {
  int n = 0;
  for (const auto& [id, e] : entries_)
    if (e.host == &host) ++n;
  return n;
}

void TransferFlow::stopAll(ChatHost& host) {
  // The ids are copied first because stopping a transfer can lead to onEnded(), which erases from
  // entries_ and would invalidate a running iteration.
  std::vector<QString> ids;
  for (const auto& [id, e] : entries_)
    if (e.host == &host) ids.push_back(id);
  for (const QString& id : ids) transfers_.StopFile(id);
}

// Must run before the window is destroyed, since entries_ holds plain pointers. The entries stay,
// without a window, until their transfers report an end; nothing is stopped here.
void TransferFlow::hostClosed(ChatHost& host) {
  for (auto& [id, e] : entries_)
    if (e.host == &host) {
      e.host = nullptr;
      if (e.panel) e.panel->deleteLater();
    }
  // The key is the window's address, so a later window at the same address would otherwise inherit
  // these paths.
  received_.erase(&host);
}

// ---- panels ----

void TransferFlow::addPanel(const QString& id, const TransferView& v) {
  // Does nothing while a panel exists, so both the offer and the start may call it. The entry must
  // already be in the map.
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.host || it->second.panel) return;
  auto* panel = new TransferPanel(v, it->second.host->hostWidget());
  connect(panel, &TransferPanel::stopClicked, this, [this](const QString& tid) { transfers_.StopFile(tid); });
  it->second.panel = panel;
  it->second.host->addTaskPanel(panel);
}

// Call this before erasing the entry, which it needs to find the panel. Deletion is deferred
// because the call may come from the panel's own stopClicked signal.
void TransferFlow::dropPanel(const QString& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (TransferPanel* p = it->second.panel.data()) {
    if (it->second.host) it->second.host->removeTaskPanel(p);
    p->deleteLater();
  }
  it->second.panel = nullptr;
}

// ---- what the transfers report ----

void TransferFlow::onOffered(const TransferView& v) {
  ChatHost* host = offering_;
  if (!host) return;
  // Entered before addPanel(), which creates nothing for an unknown id.
  entries_[v.id] = Entry{host, nullptr};
  if (v.isImage) {
    // The sender sees its own picture at once.
    host->AppendHtml(transfer_html::picture(v.senderName, QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")), v.path));
  } else {
    host->AppendHtml(transfer_html::offer(v, artDir_, false));
  }
  addPanel(v.id, v);
}

void TransferFlow::onOfferArrived(const TransferView& v) {
  ChatHost* host = openWindowFor_ ? openWindowFor_(v.senderId) : nullptr;
  if (!host) {
    // Nowhere to show it: the sender hears a refusal instead of waiting for nothing.
    transfers_.DeclineFile(v.id);
    return;
  }
  entries_[v.id] = Entry{host, nullptr};
  if (v.isImage) {
    // Pictures up to and including the limit are accepted without asking. For a larger one the
    // refusal is written here, because onEnded() adds no line for pictures.
    if (v.size > transfers_.options().maxAutoPicture) {
      host->AppendHtml(transfer_html::ended(v, TransferEnd::Refused, transfers_.ownId(), transfers_.ownId(), artDir_));
      transfers_.DeclineFile(v.id);
      return;
    }
    addPanel(v.id, v);
    QString error;
    if (!transfers_.AcceptFile(v.id, {}, true, &error)) say(host, QStringLiteral("错误"), error, true);
    return;
  }
  host->AppendHtml(transfer_html::offer(v, artDir_, true));
  addPanel(v.id, v);
  host->showConversation(true);
}

ChatElementHost* TransferFlow::fragmentOf(const TransferView& v) const {
  if (v.isImage) return nullptr;
  ChatHost* host = hostOf(v.id);
  return host ? host->elements() : nullptr;
}

void TransferFlow::setPercent(const TransferView& v, const QString& text) {
  // The element takes HTML, so plain text is escaped first.
  if (ChatElementHost* e = fragmentOf(v)) e->setElementHtml(transfer_html::percentId(v.id), text.toHtmlEscaped());
}

void TransferFlow::onStarted(const TransferView& v) {
  addPanel(v.id, v);
  const QString text = v.direction == 1 ? QStringLiteral("准备接受文件...") : QStringLiteral("准备发送文件...");
  if (TransferPanel* p = panelOf(v.id)) p->show(v, text);
  if (ChatElementHost* e = fragmentOf(v)) {
    // The offer's links go: from now on the fragment only offers to interrupt.
    setPercent(v, text);
    e->setElementHtml(transfer_html::actionId(v.id), transfer_html::stopAction(v.id));
  }
}

// The bar width is cut to whole percents: 1500 of 4000 bytes gives 37. An empty file skips the
// step, which would divide by zero.
void TransferFlow::onProgress(const TransferView& v) {
  if (TransferPanel* p = panelOf(v.id)) p->show(v);
  setPercent(v, transfer_html::progressText(v));
  // The fragment's bar follows in whole percents (a change of the table's format lays it out).
  if (ChatElementHost* e = fragmentOf(v); e && v.size > 0)
    e->setCellWidth(transfer_html::completedId(v.id), static_cast<int>(v.done * 100 / v.size));
}

void TransferFlow::onResumeArrived(const TransferView& v) {
  const QString text = QStringLiteral("准备发送文件（正在接收断点续传信息）...");
  if (TransferPanel* p = panelOf(v.id)) p->show(v, text);
  setPercent(v, text);
}

void TransferFlow::onMoving(const TransferView& v) {
  const QString text = QStringLiteral("传输完毕（正在移动文件...）");
  if (TransferPanel* p = panelOf(v.id)) {
    // Works on a copy with done set to the full size, so the panel shows everything as transferred
    // while the file is being moved.
    TransferView all = v;
    all.done = v.size;
    p->show(all, text);
  }
  setPercent(v, text);
}

// Shows an end state in the offer's fragment, or as one line of its own in a window that can only
// append.
void TransferFlow::showEnd(ChatHost& host, const TransferView& v, const transfer_html::EndState& e,
                           const QString& fallbackLine, const char* image) {
  ChatElementHost* el = v.isImage ? nullptr : host.elements();
  // The first replacement doubles as a test: if it fails, the fragment cannot be updated and the
  // fallback line is appended instead.
  if (el && el->setElementHtml(transfer_html::actionId(v.id), e.action)) {
    el->setElementHtml(transfer_html::percentId(v.id), e.percent.toHtmlEscaped());
    if (image) el->setImageSource(transfer_html::imageId(v.id), transfer_html::imageSrc(artDir_, image));
    if (!e.line.isEmpty()) host.AppendHtml(e.line);
    return;
  }
  host.AppendHtml(fallbackLine);
}

void TransferFlow::onCompleted(const TransferView& v) {
  dropPanel(v.id);
  auto it = entries_.find(v.id);
  ChatHost* host = it == entries_.end() ? nullptr : it->second.host;
  // The window pointer was copied out above, as the iterator is invalid after this.
  if (it != entries_.end()) entries_.erase(it);
  if (!host) return;
  const bool receiver = v.direction == 1;
  if (receiver) {
    // The file and its folder are both recorded, so isReceivedPath() answers true for either.
    received_[host].insert(clean(v.path));
    received_[host].insert(clean(QFileInfo(v.path).absolutePath()));
  }
  if (v.isImage) {
    // The sender's window already showed the picture when it was offered.
    if (receiver)
      host->AppendHtml(transfer_html::picture(v.senderName, QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")), v.path));
    return;
  }
  if (ChatElementHost* e = host->elements()) e->setCellWidth(transfer_html::completedId(v.id), 100);
  showEnd(*host, v, transfer_html::completedState(v, artDir_, receiver), transfer_html::completed(v, artDir_, receiver),
          nullptr);
}

// Pictures end without a line in the conversation; only their panel and entry go.
void TransferFlow::onEnded(const TransferView& v, TransferEnd how, std::int32_t by) {
  dropPanel(v.id);
  auto it = entries_.find(v.id);
  ChatHost* host = it == entries_.end() ? nullptr : it->second.host;
  if (it != entries_.end()) entries_.erase(it);
  if (!host || v.isImage) return;
  const std::int32_t own = transfers_.ownId();
  showEnd(*host, v, transfer_html::endedState(v, how, by, own, artDir_), transfer_html::ended(v, how, by, own, artDir_),
          "FileClose.gif");
}

// Only reports the error. The entry and panel stay until the transfer's end is signalled.
void TransferFlow::onFileError(const TransferView& v, const QString& text) {
  say(hostOf(v.id), QStringLiteral("错误"), text, true);
}

}  // namespace mirelo::client
