/*
 * Runs the office side of the client: FTP transfers, the program update, notices, the board and
 * the work log. Requests leave through session_.send, and answers reach handlers registered with
 * the dispatcher, which update local lists and emit signals. A refused save or deletion is
 * recognised by what does or does not come back: expect() notes the awaited answer, fulfil()
 * strikes it off, and checkExpectations() deals with those past their deadline. One FtpClient
 * serves attachments and updates alike, with pendingUpdate_ and updateMark_ telling the two apart.
 */
#include "client/office/office_services.h"

#include <memory>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <cmath>

#include "client/office/ftp_update.h"
#include "client/office/office_text.h"
#include "client/office/sysmsg_log.h"
#include "protocol/codes.h"
#include "protocol/text.h"

namespace mirelo::client {
namespace {

const QString kDone = QStringLiteral("完成");
const QString kError = QStringLiteral("错误");
const QString kUpgrade = QStringLiteral("升级");
const QString kFtpClosed = QStringLiteral("ftp没有打开，请跟管理员联系!");
const QString kUploading = QStringLiteral("正在上传中，请稍后...");

}  // namespace

OfficeServices::OfficeServices(ClientSession& session, Directory& directory, const Folders& folders, QObject* parent)
    : QObject(parent), session_(session), directory_(directory), folders_(folders), ftp_(this) {
  openFile = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
  // Detached, because updateTimer asks the client to quit as soon as the program has started, and
  // that program has to outlive it.
  startProgram = [](const QString& path) { return QProcess::startDetached(path, {}); };
  for (QTimer* t : {&tFile_, &timer1_, &tUrl_}) t->setSingleShot(true);
  connect(&tFile_, &QTimer::timeout, this, &OfficeServices::tFileTimer);
  connect(&timer1_, &QTimer::timeout, this, &OfficeServices::updateTimer);
  // The address is read when the timer fires, so the value the session holds at that moment
  // counts; a blank one opens nothing.
  connect(&tUrl_, &QTimer::timeout, this, [this] {
    if (!session_.ftp().portalUrl.trimmed().isEmpty()) emit portalRequested(session_.ftp().portalUrl.trimmed());
  });
  // Deadlines are looked at four times a second, so a refusal shows up to about 250 ms after its
  // time ran out.
  expectTimer_.setInterval(250);
  connect(&expectTimer_, &QTimer::timeout, this, &OfficeServices::checkExpectations);

  // The FTP client's events, shown the same way for every transfer.
  auto info = [this](const QString& text) { emit balloon(text, text, 10, false); };
  connect(&ftp_, &FtpClient::connectedToServer, this, [info] { info(QStringLiteral("ftp连接成功")); });
  // Runs after each FTP login, also the ordinary one; onFtpLoggedIn returns at once unless an
  // update is pending.
  connect(&ftp_, &FtpClient::loggedIn, this, [this, info] {
    info(QStringLiteral("ftp登陆完成"));
    onFtpLoggedIn();
  });
  connect(&ftp_, &FtpClient::disconnected, this, [this, info] {
    info(QStringLiteral("ftp没有联机"));
    emit ftpBusyChanged(false);
  });
  connect(&ftp_, &FtpClient::connectFailed, this, [this] { onFtpConnectFailed(); });
  // A total of 0 or less says nothing about the size, so the size the FTP client expects stands in
  // for it, here and in the progress signal below.
  connect(&ftp_, &FtpClient::transferBegin, this, [this](qint64 total) {
    emit ftpBusyChanged(true);
    emit ftpProgress(0, total > 0 ? total : ftp_.expectedSize());
  });
  connect(&ftp_, &FtpClient::progress, this, [this](qint64 done, qint64 total) {
    emit ftpProgress(done, total > 0 ? total : ftp_.expectedSize());
  });
  connect(&ftp_, &FtpClient::transferEnded, this, &OfficeServices::onTransferEnded);

  connect(&session_, &ClientSession::loginCompleted, this, &OfficeServices::onLoginCompleted);
  connect(&session_, &ClientSession::loggedOut, this, &OfficeServices::onLoggedOut);
  connect(&session_, &ClientSession::updateRequested, this, &OfficeServices::startUpdate);

  Dispatcher& d = session_.dispatcher();
  d.on(cmdSysMsgItem, [this](auto p) { ReceiveNotice(decode<TSysMsg>(p)); });
  d.on(cmdBoardItem, [this](auto p) { onBoardItem(p); });
  d.on(cmdBoardGet, [this](auto p) { onBoardGet(p); });
  d.on(cmdBoardDelete, [this](auto p) { onBoardDelete(p); });
  d.on(cmdWorkSave, [this](auto p) { onWorkSave(p); });
  d.on(cmdWorkGet, [this](auto p) { onWorkGet(p); });
  d.on(cmdWorkDelete, [this](auto p) { onWorkDelete(p); });
  d.on(cmdWorkQuery, [this](auto p) { onWorkQuery(p); });
}

OfficeServices::~OfficeServices() = default;

// ---- login, logout, FTP display ----

void OfficeServices::onLoginCompleted() {
  ftp_.configure(session_.ftp());
  ftp_.startAfterLogin();
  tUrl_.start(timings_.portalMs);
}

void OfficeServices::onLoggedOut() {
  ftp_.disconnectFtp();
  tUrl_.stop();
  board_.clear();
  emit boardChanged();
  // Answers still awaited belong to the login that ended; left in the list, they would be reported
  // as refusals after the logout.
  expected_.clear();
  expectTimer_.stop();
  // Nothing of one login stays for the next one on this client.
  receivedNotices_.clear();
  seenNoticeIds_.clear();
  emit receivedNoticesCleared();
}

void OfficeServices::onTransferEnded(FtpClient::Direction dir, bool ok, const QString& error, const QString&, qint64) {
  emit ftpBusyChanged(false);
  emit ftpProgress(0, 0);
  emit balloon(kDone, QStringLiteral("附件处理完成"), 10, false);
  // The mark is taken and cleared before the outcome is looked at, so a failed update does not
  // make the next attachment count as one.
  const bool update = updateMark_;
  updateMark_ = false;
  if (!ok && !error.isEmpty()) emit balloon(kError, error, 10, true);
  if (update) {
    if (ok) timer1_.start(timings_.updateStartMs);
    return;  // the opener is not for the update
  }
  // A finished upload needs no opening. After a download the timer leads to tFileTimer, which
  // opens lastDownloadPath_.
  if (dir == FtpClient::Direction::Download && ok) tFile_.start(timings_.fileOpenMs);
}

void OfficeServices::tFileTimer() {
  const QString path = lastDownloadPath_;
  if (!QFileInfo::exists(path)) {
    emit message(kError, QStringLiteral("错误:没有找到文件"), true);
    return;
  }
  if (!QFileInfo(path).dir().exists()) {
    emit message(kError, QStringLiteral("错误: 目录错误"), true);
    return;
  }
  if (!openFile(path)) emit message(kError, QStringLiteral("执行") + path + QStringLiteral("出错！"), true);
}

// ---- attachments ----

QString OfficeServices::attachmentRefusal() {
  // An empty text means a transfer may begin. Uploads and downloads both ask here because they
  // share the one FTP client.
  if (!ftp_.enabled()) return kFtpClosed;
  if (ftp_.busy()) return kUploading;
  return {};
}

bool OfficeServices::uploadAttachment(const QString& localPath, const QString& ftpName) {
  if (!attachmentRefusal().isEmpty()) return false;
  return ftp_.upload(localPath, ftpName);
}

bool OfficeServices::downloadAttachment(const QString& ftpName, const QString& localPath, bool resume) {
  if (!attachmentRefusal().isEmpty()) return false;
  // Noted before the transfer starts, since the timer armed at its end knows the file by this
  // member alone.
  lastDownloadPath_ = localPath;
  return ftp_.download(ftpName, localPath, resume);
}

// ---- update ----

QString OfficeServices::updatePath() const { return QDir(folders_.AppDir).filePath(kUpdateFileName); }

// Begins a chain spread over several events: ConnectFtp leads to onFtpLoggedIn, which starts the
// download; onTransferEnded arms timer1_, and updateTimer checks the file and runs it.
void OfficeServices::startUpdate(const TLoginResult& answer) {
  if (!answer.FtpEnabled) return;
  if (ftp_.connected()) {
    ftp_.disconnectFtp();  // cancels a running transfer as well
  } else {
    emit balloon(kUpgrade, QStringLiteral("正在登陆ftp下载升级文件,请稍后..."), 10, false);
  }
  FtpSettings s;
  s.enabled = true;
  s.port = answer.FtpPort;
  s.user = QString::fromStdString(answer.FtpUser);
  s.password = QString::fromStdString(answer.FtpPassword);
  s.path = QString::fromStdString(answer.FtpPath);
  const QString own = QString::fromStdString(answer.FtpHost).trimmed();
  const TClientSettings& cs = session_.settings();
  const QString server = cs.HostAddress.isEmpty() ? cs.HostName : cs.HostAddress;
  const QString peer = session_.link().peerHost();
  // With FtpOnServerHost set, the host is the peer of the running connection, or the configured
  // server when no peer is known. Otherwise it is the answer's own FtpHost, again with the
  // configured server as fallback. The server is HostAddress, or HostName when that is empty.
  if (answer.FtpOnServerHost)
    s.host = peer.isEmpty() ? server : peer;
  else
    s.host = own.isEmpty() ? server : own;
  ftp_.configure(s);
  // Set before connecting, so the login event finds the update waiting for it.
  pendingUpdate_ = answer;
  ftp_.ConnectFtp();
}

void OfficeServices::onFtpLoggedIn() {
  if (!pendingUpdate_) return;
  // Copied out, because reset() destroys the stored answer while its UrlName is still needed.
  const TLoginResult answer = *pendingUpdate_;
  pendingUpdate_.reset();
  const QString name = QString::fromStdString(answer.UrlName).trimmed();
  if (name.isEmpty()) return;  // nothing to fetch; the login panel stays
  emit balloon(kUpgrade, QStringLiteral("正在下载升级文件,请稍后..."), 10, false);
  // Raised before download() so that a transfer ending early is already known as the update; taken
  // back when the download does not start.
  updateMark_ = true;
  // A file left from an earlier update must not be mistaken for the new one.
  QFile::remove(updatePath());
  if (!ftp_.download(name, updatePath(), false)) updateMark_ = false;
}

void OfficeServices::onFtpConnectFailed() {
  // A failed connection outside an update is left to the FTP client; nothing is changed here.
  if (!pendingUpdate_) return;
  // The update's connection is tried once; the login panel stays.
  pendingUpdate_.reset();
  ftp_.disconnectFtp();
}

void OfficeServices::updateTimer() {
  const QString path = updatePath();
  const QString why = checkUpdateFile(path, ftp_.expectedSize());
  if (!why.isEmpty()) {
    // Never start what does not pass the check.
    QFile::remove(path);
    emit balloon(kError, why + QStringLiteral("，未升级！"), 10, true);
    return;
  }
  emit balloon(kDone, QStringLiteral("下载升级文件,请正在升级请稍后..."), 10, false);
  // The execute rights are added to those the file has, since a freshly downloaded file normally
  // lacks them on Unix-like systems.
  QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
  if (!startProgram(path)) {
    emit message(kError, QStringLiteral("执行") + path + QStringLiteral("出错！"), true);
    return;
  }
  // Reached only when the program started; after a failure the client stays open with a message.
  emit quitRequested();
}

// ---- notices ----

void OfficeServices::ReceiveNotice(const TSysMsg& m) {
  // The server pushes every row it still holds for us whenever it pushes at all, so a notice that
  // arrives again before our deletion reached it comes twice: it is logged and shown once (and
  // its deletion asked for again).
  const bool again = !seenNoticeIds_.insert(m.ID).second;
  if (!again) {
    // The own account may not be known yet; the history is then written with user id 0.
    const TEmployeeInfo* own = me();
    // A failed write is reported by the writer (once per file); the notice is kept and shown anyway.
    WriteNoticeHistory(folders_.MsgDir, loginName(), own ? own->UserID : 0, m);
    receivedNotices_.push_back(m);
  }
  if (m.Kind != 0) {
    // The server then drops the row, so the notice is delivered once.
    const std::int32_t id = m.ID;
    // Only the id is captured, as the notice that m refers to may be gone when the timer fires.
    QTimer::singleShot(timings_.noticeDeleteMs, this, [this, id] {
      session_.send(cmdSysMsgDelete, TSysMsgDelete{id, 1});
    });
  }
  if (!again) emit noticeReceived(m);
}

void OfficeServices::sendSysMsg(const TSysMsg& m, const std::vector<std::int32_t>& targets) {
  // The server does not answer a notice: once the last copy is written the sender is told that it
  // went out (or that the connection failed on the way), so a notice never leaves silently.
  struct Outcome {
    int left = 0, failed = 0;
  };
  // Shared by the copies of sendOne held in the timers, so it lives until the last of them has
  // run.
  const auto outcome = std::make_shared<Outcome>();
  const int mode = m.Mode;
  // Mode 0 goes out as a single message whatever targets holds; other modes send one copy for each
  // target.
  const int count = mode == 0 ? 1 : static_cast<int>(targets.size());
  outcome->left = count;
  auto sendOne = [this, outcome, mode, count](const TSysMsg& one) {
    // Each copy counts itself off, and the one that brings left to 0 shows the balloon. With three
    // targets and one failed send, left goes 3, 2, 1, 0 and the text names 1 unsent copy.
    if (!session_.send(cmdSysMsgSend, one)) ++outcome->failed;
    if (--outcome->left > 0) return;
    if (outcome->failed > 0) {
      emit balloon(QStringLiteral("消息发送"),
                   QStringLiteral("消息发送失败：%1 份没有送出，请检查与服务器的连接！").arg(outcome->failed), 10, true);
    } else {
      emit balloon(QStringLiteral("消息发送"), noticeSentText(mode, count), 10, false);
    }
  };
  if (mode == 0) {
    sendOne(m);
    return;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    TSysMsg one = m;
    one.ToID = targets[i];
    // The first copy leaves at once and the others are spaced out: the third, with i = 2, waits
    // twice sysMsgGapMs.
    if (i == 0)
      sendOne(one);
    else
      QTimer::singleShot(static_cast<int>(i) * timings_.sysMsgGapMs, this, [sendOne, one] { sendOne(one); });
  }
}

QString noticeSentText(int mode, int count) {
  if (mode == 0) return QStringLiteral("消息已发送给所有人。");
  if (mode == 3) return QStringLiteral("消息已发送给 %1 个部门。").arg(count);
  return QStringLiteral("消息已发送给 %1 个接收者。").arg(count);
}

const TEmployeeInfo* OfficeServices::noticeSender(const TSysMsg& m) const {
  // A positive Unused20 is tried as an account number first; if no account is found for it, the
  // search by name below still runs.
  if (m.Unused20 > 0)
    if (const TEmployeeInfo* e = directory_.FindAccount(m.Unused20)) return e;
  const TEmployeeInfo* found = nullptr;
  for (const TEmployeeInfo& e : directory_.accounts()) {
    // Account names are put through fitGbk with the same limit before comparing, so two long names
    // that become equal that way count as shared and give no sender.
    if (fitGbk(e.UserName, 10) != m.FromName) continue;
    if (found) return nullptr;  // two accounts share the name: nobody can tell which one
    found = &e;
  }
  return found;
}

// ---- board ----

void OfficeServices::onBoardItem(std::span<const std::uint8_t> p) {
  const auto b = decode<TBoardInfo>(p);
  // Our own new entry is known by sender and title, as its id was still 0 when it was sent. me()
  // is tested first because it may be null.
  fulfil(Expectation::BoardPosted, [&](const Expectation& e) {
    return me() && b.FromID == me()->UserID && QString::fromStdString(b.Title) == e.title;
  });
  board_.push_back(b);
  emit boardChanged();
}

void OfficeServices::onBoardGet(std::span<const std::uint8_t> p) {
  const auto b = decode<TBoardData>(p);
  Expectation e;
  // A pending probe for this id claims the answer, so no window opens for it; without one, the
  // user asked for the entry and boardOpened goes out.
  if (fulfil(Expectation::BoardProbe, [&](const Expectation& x) { return x.id == b.ID; }, &e)) {
    // The answer to our own check after a change or a deletion.
    if (e.deletion) {
      // The entry still exists, so the deletion did not happen. deleteBoard had already dropped it
      // from the list; it is rebuilt from the answer and added at the end.
      TBoardInfo back;
      back.ID = b.ID;
      back.FromID = b.FromID;
      back.FromName = b.FromName;
      back.WhoName = b.WhoName;
      back.CreateDate = b.CreateDate;
      back.HintDate = b.HintDate;
      back.Title = b.Title;
      board_.push_back(back);
      emit boardChanged();
      emit refused(e.refusal);
    } else if (b.Title != e.board.Title || b.WhoName != e.board.WhoName || b.Content != e.board.Content) {
      // Title, WhoName or Content on the server still differs from what was sent, so the change
      // was not taken over.
      emit refused(e.refusal);
    }
    return;
  }
  emit boardOpened(b);
}

void OfficeServices::onBoardDelete(std::span<const std::uint8_t> p) {
  const std::int32_t id = decode<TBoardData>(p).ID;
  auto it = std::find_if(board_.begin(), board_.end(), [&](const TBoardInfo& b) { return b.ID == id; });
  if (it == board_.end()) return;
  board_.erase(it);
  emit boardChanged();
}

// Just the id is filled in; the answer arrives in onBoardGet.
void OfficeServices::requestBoard(std::int32_t id) {
  TBoardInfo b;
  b.ID = id;
  session_.send(cmdBoardGet, b);
}

void OfficeServices::saveBoard(const TBoardData& b) {
  if (!session_.send(cmdBoardSave, b)) return;  // a lost connection fails silently
  Expectation e;
  // Id 0 marks a new entry. If nowDateTime() gives 45000.6, the limit below is 44999.0: an entry
  // with HintDate 44998.5 is sent but not awaited.
  if (b.ID == 0) {
    // Only entries due from yesterday on come back at once; older ones cannot be checked.
    if (b.HintDate < std::floor(nowDateTime()) - 1.0) return;
    e.kind = Expectation::BoardPosted;
    e.title = QString::fromStdString(fitGbk(b.Title, 100));
    e.refusal = QStringLiteral("公告发布失败：服务器拒绝了该操作！");
  } else {
    e.kind = Expectation::BoardProbe;
    e.id = b.ID;
    // The comparison copy goes through the same shortening as the sent data. Without that, a title
    // cut on its way would come back different and be reported as a refusal.
    e.board = b;
    e.board.Title = fitGbk(b.Title, 100);
    e.board.WhoName = fitGbk(b.WhoName, 40);
    e.board.Content = decode<TBoardData>(encode(b)).Content;  // as carried
    e.refusal = QStringLiteral("公告修改失败：服务器拒绝了该操作！");
    requestBoard(b.ID);
  }
  expect(e);
}

void OfficeServices::deleteBoard(const TBoardData& b) {
  TBoardData d = b;
  d.TypeID = 0;
  // When the send fails, the entry stays in the list and no probe is made.
  if (!session_.send(cmdBoardDelete, d)) return;
  // The server tells the others, not the one who deleted: drop the entry here, and ask for it
  // once more; if it still exists the deletion was refused and the entry comes back.
  auto it = std::find_if(board_.begin(), board_.end(), [&](const TBoardInfo& x) { return x.ID == b.ID; });
  if (it != board_.end()) {
    board_.erase(it);
    emit boardChanged();
  }
  Expectation e;
  e.kind = Expectation::BoardProbe;
  e.id = b.ID;
  e.deletion = true;
  e.refusal = QStringLiteral("公告删除失败：服务器拒绝了该操作！");
  requestBoard(b.ID);
  // Silence means success here: the probe's deadline passes quietly.
  e.deadline = -1;
  expect(e);
}

// ---- work log ----

void OfficeServices::onWorkSave(std::span<const std::uint8_t> p) {
  const auto w = decode<TWorkInfo>(p);
  // Saves are matched by title, so of two waiting under the same title the older is struck off
  // first.
  fulfil(Expectation::WorkSaved, [&](const Expectation& e) { return QString::fromStdString(w.Title) == e.title; });
  // A row with the same WorkID is replaced by removing it and appending the new one, so an edited
  // entry moves to the end of the list.
  auto it = std::find_if(work_.begin(), work_.end(), [&](const TWorkInfo& x) { return x.WorkID == w.WorkID; });
  if (it != work_.end()) work_.erase(it);
  work_.push_back(w);
  emit workChanged();
}

void OfficeServices::onWorkGet(std::span<const std::uint8_t> p) { emit workOpened(decode<TWorkData>(p)); }

void OfficeServices::onWorkDelete(std::span<const std::uint8_t> p) {
  const std::int32_t id = decode<TWorkData>(p).WorkID;
  // Done before the list is searched, so the confirmation counts even when the row is not in
  // work_.
  fulfil(Expectation::WorkDeleted, [&](const Expectation& e) { return e.id == id; });
  auto it = std::find_if(work_.begin(), work_.end(), [&](const TWorkInfo& x) { return x.WorkID == id; });
  if (it == work_.end()) return;
  work_.erase(it);
  emit workChanged();
}

void OfficeServices::onWorkQuery(std::span<const std::uint8_t> p) {
  const auto row = decode<TWorkRow>(p);
  // Row 1 opens a new result and discards what an unfinished query left behind. With Count 3, rows
  // 1 and 2 report progress and row 3 hands over the whole set.
  if (row.Index == 1) collecting_.clear();
  collecting_.push_back(row.Work);
  if (row.Index < row.Count) {
    emit workQueryProgress(row.Index, row.Count);
    return;
  }
  // Each result window owns its rows; the next query collects anew.
  auto rows = std::make_shared<const std::vector<TWorkData>>(std::move(collecting_));
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  collecting_.clear();
  emit workQueryProgress(row.Count, row.Count);
  emit workQueryReady(rows);
}

void OfficeServices::requestWork(std::int32_t workId) {
  TWorkData w;
  w.WorkID = workId;
  session_.send(cmdWorkGet, w);
}

void OfficeServices::saveWork(const TWorkData& w) {
  if (!session_.send(cmdWorkSave, w)) return;
  Expectation e;
  e.kind = Expectation::WorkSaved;
  // Shortened as in saveBoard, so that it equals the title onWorkSave finds in the answer.
  e.title = QString::fromStdString(fitGbk(w.Title, 100));
  e.refusal = QStringLiteral("工作日志保存失败：服务器拒绝了该操作！");
  expect(e);
}

void OfficeServices::deleteWork(const TWorkData& w) {
  if (!session_.send(cmdWorkDelete, w)) return;
  Expectation e;
  e.kind = Expectation::WorkDeleted;
  e.id = w.WorkID;
  e.refusal = QStringLiteral("工作日志删除失败：服务器拒绝了该操作！");
  expect(e);
}

void OfficeServices::queryWork(const TWorkData& filter) { session_.send(cmdWorkQuery, filter); }

// ---- expected answers ----

void OfficeServices::expect(Expectation e) {
  const qint64 until = session_.now() + timings_.confirmMs;
  // The sign carries the meaning and the size the time. With now at 10000 and confirmMs at 5000,
  // the entry gets 15000, or -15000 when the caller passed a negative deadline.
  e.deadline = e.deadline < 0 ? -until : until;  // negative: silence is success
  expected_.push_back(std::move(e));
  if (!expectTimer_.isActive()) expectTimer_.start();
}

// Strikes off at most one entry, the oldest that fits. It is copied to out before erase() destroys
// it, since onBoardGet needs its contents afterwards.
bool OfficeServices::fulfil(Expectation::Kind kind, const std::function<bool(const Expectation&)>& match,
                            Expectation* out) {
  for (auto it = expected_.begin(); it != expected_.end(); ++it) {
    if (it->kind != kind || !match(*it)) continue;
    if (out) *out = *it;
    expected_.erase(it);
    return true;
  }
  return false;
}

// Removes what has run out of time. At 15000 both a deadline of 15000 and one of -15000 have
// passed, but only the positive one emits refused; the negative one, set by deleteBoard, goes
// quietly.
void OfficeServices::checkExpectations() {
  const qint64 now = session_.now();
  for (auto it = expected_.begin(); it != expected_.end();) {
    const qint64 until = it->deadline < 0 ? -it->deadline : it->deadline;
    if (now < until) {
      ++it;
      continue;
    }
    const bool silenceIsRefusal = it->deadline > 0;
    // Copied out because erase() destroys the entry before the text is used.
    const QString text = it->refusal;
    it = expected_.erase(it);
    if (silenceIsRefusal) emit refused(text);
  }
  // The timer rests while nothing is awaited; expect() starts it again.
  if (expected_.empty()) expectTimer_.stop();
}

}  // namespace mirelo::client
