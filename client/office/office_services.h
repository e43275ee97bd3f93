// The office features of one client: the FTP client with its transfer display and the update
// download, the received notices, the board and work lists, the work query results, and the
// requests the office windows send. Registers its server message codes on the session's
// dispatcher (cmdSysMsgItem, cmdBoardItem/Get/Delete, cmdWorkSave/Get/Delete/Query).
//
// Main thread only; the FTP client's worker reports back through queued signals. Windows watch the
// signals and call the operations; everything they show comes from here.
//
// The server answers a refused request with silence. Where an answer or a check can tell (work
// saves and deletions, board deletions and changes, new board entries due from yesterday on), a
// refusal is reported through refused() instead of being lost.
#pragma once

#include <QObject>
#include <QTimer>
#include <deque>
#include <set>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/core/client_settings.h"
#include "client/office/ftp_client.h"
#include "protocol/records.h"

namespace mirelo::client {

using WorkRows = std::shared_ptr<const std::vector<TWorkData>>;

class OfficeServices : public QObject {
  Q_OBJECT
 public:
  struct Timings {
    int fileOpenMs = 2000;      // tFile
    int updateStartMs = 20000;  // Timer1
    int portalMs = 5000;        // tUrl
    int noticeDeleteMs = 10;
    int sysMsgGapMs = 30;
    int confirmMs = 10000;      // how long an expected answer may take before a refusal is reported
  };

  OfficeServices(ClientSession& session, Directory& directory, const Folders& folders, QObject* parent = nullptr);
  ~OfficeServices() override;

  void setTimings(const Timings& t) { timings_ = t; }
  FtpClient& ftp() { return ftp_; }
  ClientSession& session() { return session_; }
  Directory& directory() { return directory_; }
  const Folders& folders() const { return folders_; }
  const TEmployeeInfo* me() const { return directory_.MyAccount(); }
  QString loginName() const { return session_.settings().UserName; }

  // ---- attachments (UploadAttachment / DownloadAttachment without their file dialogs) ----
  // Why a transfer cannot start now ("ftp没有打开，请跟管理员联系!", "正在上传中，请稍后..."), or
  // empty. Connects the FTP client when it is not connected.
  QString attachmentRefusal();
  bool uploadAttachment(const QString& localPath, const QString& ftpName);
  // `resume`: append to the existing local file.
  bool downloadAttachment(const QString& ftpName, const QString& localPath, bool resume);
  QString lastDownloadPath() const { return lastDownloadPath_; }
  // Opens a finished download (tFile); replaced by tests.
  std::function<bool(const QString& path)> openFile;
  // Starts the checked update; replaced by tests.
  std::function<bool(const QString& path)> startProgram;

  // ---- notices ----
  std::deque<TSysMsg>& receivedNotices() { return receivedNotices_; }  // ReceivedNotices
  void ReceiveNotice(const TSysMsg& m);
  // Sends a notice: once for everybody (mode 0), else once per target, 30 ms apart. After the
  // last copy a balloon "消息发送" says that it was sent (noticeSentText) or that copies failed.
  void sendSysMsg(const TSysMsg& m, const std::vector<std::int32_t>& targets);
  // The sender of a notice as an account: by the sender's ID when the record carries it,
  // otherwise the one account whose display name (as cut to the field) equals FromName.
  const TEmployeeInfo* noticeSender(const TSysMsg& m) const;

  // ---- board ----
  const std::vector<TBoardInfo>& boardItems() const { return board_; }
  void requestBoard(std::int32_t id);
  void saveBoard(const TBoardData& b);
  void deleteBoard(const TBoardData& b);

  // ---- work log ----
  const std::vector<TWorkInfo>& workItems() const { return work_; }
  void requestWork(std::int32_t workId);
  void saveWork(const TWorkData& w);
  void deleteWork(const TWorkData& w);
  void queryWork(const TWorkData& filter);

  // ---- update ----
  void startUpdate(const TLoginResult& answer);
  QString updatePath() const;

 signals:
  // The login ended: the received notices are gone (a notice window that shows one closes).
  void receivedNoticesCleared();
  void balloon(const QString& title, const QString& text, int seconds, bool error);
  void message(const QString& caption, const QString& text, bool error);
  // A request the server did not carry out.
  void refused(const QString& text);
  // The tool-strip gauge.
  void ftpBusyChanged(bool busy);
  void ftpProgress(qint64 done, qint64 total);
  void portalRequested(const QString& url);  // tUrl
  void quitRequested();                      // after starting the update

  void noticeReceived(const TSysMsg& m);
  void boardChanged();
  void boardOpened(const TBoardData& b);
  void workChanged();
  void workOpened(const TWorkData& w);
  void workQueryProgress(int index, int count);
  void workQueryReady(WorkRows rows);

 private:
  void onLoginCompleted();
  void onLoggedOut();
  void onTransferEnded(FtpClient::Direction dir, bool ok, const QString& error, const QString& path, qint64 bytes);
  void onFtpLoggedIn();
  void onFtpConnectFailed();
  void tFileTimer();
  void updateTimer();

  void onBoardItem(std::span<const std::uint8_t> p);
  void onBoardGet(std::span<const std::uint8_t> p);
  void onBoardDelete(std::span<const std::uint8_t> p);
  void onWorkSave(std::span<const std::uint8_t> p);
  void onWorkGet(std::span<const std::uint8_t> p);
  void onWorkDelete(std::span<const std::uint8_t> p);
  void onWorkQuery(std::span<const std::uint8_t> p);

  // An answer that must come for a request to count as done.
  struct Expectation {
    enum Kind { WorkSaved, WorkDeleted, BoardPosted, BoardProbe } kind;
    std::int32_t id = 0;
    QString title;
    TBoardData board;  // BoardProbe: what was sent (changes) or what was removed (deletions)
    bool deletion = false;
    qint64 deadline = 0;
    QString refusal;
  };
  void expect(Expectation e);
  void checkExpectations();
  bool fulfil(Expectation::Kind kind, const std::function<bool(const Expectation&)>& match, Expectation* out = nullptr);

  ClientSession& session_;
  Directory& directory_;
  Folders folders_;
  Timings timings_;
  FtpClient ftp_;
  QString lastDownloadPath_;
  bool updateMark_ = false;
  std::optional<TLoginResult> pendingUpdate_;
  QTimer tFile_, timer1_, tUrl_, expectTimer_;
  std::deque<TSysMsg> receivedNotices_;
  std::set<std::int32_t> seenNoticeIds_;  // of this login: a notice pushed again is not shown twice
  std::vector<TBoardInfo> board_;
  std::vector<TWorkInfo> work_;
  std::vector<TWorkData> collecting_;
  std::deque<Expectation> expected_;
};

// The sender's confirmation of a notice written to the server: for everybody (mode 0), for
// `count` departments (mode 3) or persons (mode 1).
QString noticeSentText(int mode, int count);

}  // namespace mirelo::client
