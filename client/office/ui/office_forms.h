// The office windows: the "公告" and "工作日志" lists and the "网夹" tab of the main window, the
// board window TFBoard, the work windows TFWork, TFWorkQuery and TFWorkPint, the notice windows
// TFSendMsg, TFSysInfo and the notice log viewer TplacardFrm, and OfficeUi, which opens them
// from the menus and from the server's answers. Main thread only. The windows read state from
// OfficeServices and call its operations; none of them blocks (modal windows are shown, not
// exec'd).
#pragma once

#include <QDialog>
#include <QListWidget>
#include <QPointer>
#include <QTreeWidget>
#include <functional>
#include <vector>

#include "client/office/office_services.h"

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTextBrowser;
class QToolButton;
class QWebEngineView;

namespace mirelo::client {

// ---- the recipient picker ----

struct PickedNode {
  bool dept = false;
  std::int32_t id = 0;
  QString text;
};

// What the office windows need of the recipient picker TSelUserForm: opened with a scope (the
// SendID or LevelID rule: 3 everybody, 2 own department and those below, else own department)
// and a mode (3: departments are ticked, otherwise accounts); answers the ticked nodes in tree
// order, or ok = false when cancelled.
class RecipientPicker {
 public:
  virtual ~RecipientPicker() = default;
  virtual void pick(QWidget* parent, int scope, int mode,
                    std::function<void(bool ok, const std::vector<PickedNode>& ticked)> done) = 0;
};

// A plain tree picker over the directory, until the contacts feature's own picker is wired.
class DirectoryPicker : public RecipientPicker {
 public:
  explicit DirectoryPicker(Directory& d) : directory_(d) {}
  void pick(QWidget* parent, int scope, int mode,
            std::function<void(bool, const std::vector<PickedNode>&)> done) override;

 private:
  Directory& directory_;
};

// The file dialogs and the overwrite question of the attachment procedures (tests replace them).
struct AttachmentDialogs {
  std::function<QString(QWidget*)> chooseUpload;
  std::function<QString(QWidget*, const QString& proposed)> chooseSave;
  // "已经存在了，是否覆盖?": QMessageBox::Yes, No or Cancel.
  std::function<int(QWidget*, const QString& path)> askOverwrite;
};

class OfficeUi;

// ---- lists of the main window ----

class BoardList : public QListWidget {
  Q_OBJECT
 public:
  BoardList(OfficeServices& office, QWidget* parent = nullptr);
  void refill();

 private:
  OfficeServices& office_;
};

class WorkList : public QListWidget {
  Q_OBJECT
 public:
  WorkList(OfficeServices& office, QWidget* parent = nullptr);
  void refill();

 private:
  OfficeServices& office_;
};

// "网夹": the portal in a real browser, silent (no script dialogs), loaded 5 s after login.
class PortalTab : public QWidget {
  Q_OBJECT
 public:
  PortalTab(OfficeServices& office, QWidget* parent = nullptr);
  // The browser, created by the first navigate(); nullptr until then.
  QWebEngineView* view() const { return view_; }
  void navigate(const QString& url);

 private:
  QWebEngineView* view_ = nullptr;
};

// ---- TFBoard ----

class TFBoard : public QDialog {
  Q_OBJECT
 public:
  TFBoard(OfficeUi& ui, const TBoardData& b, QWidget* parent = nullptr);
  QLineEdit* EDWho;
  QToolButton* BtnWho;
  QLineEdit* EDTitle;
  QPlainTextEdit* MemContent;
  QDateEdit* DTHint;
  QLabel* LblFile;
  QPushButton* BtnFile;
  QPushButton* BtnDelete;
  QPushButton* BtnOk;
  const TBoardData& record() const { return b_; }
  void OkClick();
  void DeleteClick();
  void FileClick();
  void WhoClick();
  void LabelClick();

 private:
  OfficeUi& ui_;
  TBoardData b_;
};

// ---- work windows ----

class TFWork : public QDialog {
  Q_OBJECT
 public:
  TFWork(OfficeUi& ui, const TWorkData& w, bool fromServer, QWidget* parent = nullptr);
  QRadioButton *RBPublic, *RBPersonal, *RBDept, *RBUpper;
  QLineEdit* EDTitle;
  QDateEdit* DTWork;
  QPlainTextEdit* MemContent;
  QPlainTextEdit* MemRemark;
  QLabel* LblFile;
  QPushButton* BtnFile;
  QPushButton* BtnDelete;
  QPushButton* BtnOk;
  const TWorkData& record() const { return w_; }
  void OkClick();
  void DeleteClick();
  void FileClick();
  void LabelClick();

 private:
  OfficeUi& ui_;
  TWorkData w_;
};

class TFWorkQuery : public QDialog {
  Q_OBJECT
 public:
  TFWorkQuery(OfficeUi& ui, QWidget* parent = nullptr);
  QDateEdit* DTFrom;
  QDateEdit* DTTo;
  QCheckBox* CBDates;
  QLineEdit *EDTitle, *EDContent, *EDRemark, *EDName;
  QPushButton* BtnQuery;
  void QueryClick();

 private:
  OfficeUi& ui_;
};

class TFWorkPint : public QDialog {
  Q_OBJECT
 public:
  TFWorkPint(OfficeUi& ui, WorkRows rows, QWidget* parent = nullptr);
  QTreeWidget* ListView;
  QPushButton* BtnExcel;
  // Writes the report and opens it with the default program; the file's path, or empty.
  QString ExportClick();

 private:
  OfficeUi& ui_;
  WorkRows rows_;
};

// ---- notice windows ----

class TFSendMsg : public QDialog {
  Q_OBJECT
 public:
  TFSendMsg(OfficeUi& ui, QWidget* parent = nullptr);
  // One recipient (the contact menu, the reply button).
  void setRecipient(std::int32_t userId, const QString& receiverText);
  QLineEdit* EDReceiver;
  QToolButton* BtnPick;
  QRadioButton *RBAll, *RBDept, *RBPerson;
  QLineEdit* EDTitle;
  QPushButton* BtnSend;
  QPushButton* BtnFile;
  QLabel* LblFile;
  QPlainTextEdit* MemContent;
  int SendMode = 1;
  std::vector<std::int32_t> SendTargets;
  QString AttachTrueName, AttachFtpName;
  void PickClick();
  void SendClick();
  void FileClick();

 private:
  void setMode(int mode);
  OfficeUi& ui_;
};

class TFSysInfo : public QDialog {
  Q_OBJECT
 public:
  TFSysInfo(OfficeUi& ui, QWidget* parent = nullptr);
  // The notice the tray put on show (stays in ReceivedNotices until ">" or closing).
  void showNotice(const TSysMsg& m);
  QLineEdit* EDCode;
  QLineEdit* EDName;
  class QGroupBox* GBTitle;
  QTextBrowser* Body;
  QLabel* LblFile;
  QPushButton *BtnBack, *BtnNext, *BtnAll, *BtnReply, *BtnTask;
  std::int32_t CurrentNoticeID = 0;
  bool CurrentDequeued = false;
  void NextClick();
  void ReplyClick();
  void LabelClick();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void fill(const TSysMsg& m);
  OfficeUi& ui_;
  TSysMsg shown_;
};

class TplacardFrm : public QDialog {
  Q_OBJECT
 public:
  TplacardFrm(OfficeUi& ui, QWidget* parent = nullptr);
  // Loads the log; false (after telling the user) when there is none.
  bool load();
  QTextBrowser* Browser;
  QToolButton* BtnTools;
  void ClearClick();
  void linkClicked(const QUrl& url);

 private:
  OfficeUi& ui_;
};

// ---- the windows' owner ----

class OfficeUi : public QObject {
  Q_OBJECT
 public:
  OfficeUi(OfficeServices& office, QWidget* mainWindow, RecipientPicker* picker);
  OfficeServices& office() { return office_; }
  QWidget* mainWindow() const { return main_; }
  RecipientPicker* picker() const { return picker_; }
  void setPicker(RecipientPicker* p) { picker_ = p; }
  AttachmentDialogs dialogs;
  // Message boxes of the viewers ("提示"/"错误"); tests replace it.
  std::function<void(const QString& caption, const QString& text, bool error)> notify;
  // "确认删除" of the log viewer; tests replace it.
  std::function<bool(QWidget*, const QString& text)> confirm;

  // Whether the own account may use the entries ("发公告" needs BoardID > 0, notices SendID > 0).
  bool canPostBoard() const;
  bool canSendNotices() const;

  // A refusal of a window: its caption and a balloon titled "错误".
  void refuse(QWidget* w, const QString& caption, const QString& balloonText);
  // UploadAttachment: refusal checks, the file dialog, the upload under prefix + time. True when
  // the upload started; the names are then set.
  bool UploadAttachment(QWidget* caller, const QString& prefix, QString* trueName, QString* ftpName);
  void DownloadAttachment(QWidget* caller, const QString& ftpName, const QString& proposed);

  // Windows open now (tests, screenshots).
  QPointer<QDialog> lastWindow;

 public slots:
  void newBoard();                                                  // "发公告"
  void showNoticeLog();                                             // "查看系统提示(&B)..."
  void newWork();                                                   // "工作日志"
  void workQuery();                                                 // "工作日志查询"
  void sendMessage();                                               // empty TFSendMsg
  void sendMessageTo(std::int32_t userId, const QString& receiver);  // contact menu "消息发送"
  void showNotices();                                               // tray double-click

 private:
  template <class W>
  W* show(W* w, bool modal);
  OfficeServices& office_;
  QWidget* main_;
  RecipientPicker* picker_;
  std::vector<QPointer<QWidget>> opened_;  // the windows shown, closed when the login ends
};

}  // namespace mirelo::client
