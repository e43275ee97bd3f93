// The organisation window TFDept with its dialogs (TBranchForm, TEmployeeForm, TMyInputBoxForm)
// and the portal link list TFset with TFUrl. Every change goes through OrgStore at once; the
// main window restarts the service when TFDept closes, so clients get the new directory.
//
// Threads: Qt main thread. Each change borrows a database session for its few statements.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>

#include <functional>
#include <optional>

#include "server/core/db.h"
#include "server/org/store.h"

namespace mirelo::server {

// A one-line name field that swallows the single quote as it is typed.
class NameEdit : public QLineEdit {
 public:
  explicit NameEdit(QWidget* parent = nullptr);
};

// Department name dialog; OK only while the trimmed name is not empty.
class TBranchForm : public QDialog {
 public:
  TBranchForm(const QString& caption, const QString& name, QWidget* parent = nullptr);
  NameEdit* EDBranchName;
  QPushButton *BTOK, *BTCancel;
};

// Account dialog. For an existing account the login name is fixed and the password fields start
// empty: empty means "unchanged".
class TEmployeeForm : public QDialog {
 public:
  TEmployeeForm(const QString& caption, const std::vector<NamedRow>& jobs, const std::vector<NamedRow>& levels,
                const std::vector<NamedRow>& sends, const AccountRow* existing, QWidget* parent = nullptr);
  AccountFields fields() const;
  void updateOk();

  NameEdit *EDLoginName, *EDTrueName;
  QLineEdit *EDPassword, *EDConfirmPassword;
  QComboBox *CBJob, *CBLevel, *cbSend, *cbBoard;
  QPushButton *BTOK, *BTCancel;

 private:
  bool existing_;
};

// One-line input: the text, or an empty text when cancelled.
class TMyInputBoxForm : public QDialog {
 public:
  TMyInputBoxForm(const QString& caption, const QString& prompt, const QString& text, int maxLength,
                  QWidget* parent = nullptr);
  NameEdit* Edit;
  static QString ask(QWidget* parent, const QString& caption, const QString& prompt, const QString& text,
                     int maxLength);
};

class TFDept;

// The department tree: takes accounts dropped from the list and departments dragged inside it.
class BranchTree : public QTreeWidget {
 public:
  explicit BranchTree(TFDept* owner);

 protected:
  QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override;
  QStringList mimeTypes() const override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  TFDept* owner_;
};

// The account list: drags carry the login names.
class UserList : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;

 protected:
  QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override;
  QStringList mimeTypes() const override;
};

inline constexpr const char* kAccountMime = "application/x-mirelo-account";
inline constexpr const char* kDeptMime = "application/x-mirelo-department";

class TFDept : public QDialog {
 public:
  TFDept(Database& db, QWidget* parent = nullptr);

  QTabWidget* PageControl1;
  BranchTree* TVBranchs;
  UserList* LVUsers;
  QTreeWidget *LVJobs, *LVLevels, *lvSend;
  QMenu *PopupMenuForBranch, *PopupMenuForEmployee, *PopupMenuForJobAndLevel;
  QAction *NNewBranch, *NNewEmployee, *NDelBranch, *NRefresh, *NEditBranch;
  QAction *NNewEmployee2, *NDelEmployee, *NEditEmployee;
  QAction *NNewJobOrLevel, *NDelJobOrLevel, *NEditJobOrLevel;

  // Handlers (the menus call them; tests call them with the dialogs answered).
  void TSStructShow();
  void TVBranchsChange();
  void NNewBranchClick();
  void NEditBranchClick();
  void NDelBranchClick();
  void NNewEmployeeClick();
  void NEditEmployeeClick();
  void NDelEmployeeClick();
  void LVUsersColumnClick(int column);
  void TSJobsShow();
  void TSLevelsShow();
  void tsSendShow();
  void NNewJobOrLevelClick();
  void NEditJobOrLevelClick();
  void NDelJobOrLevelClick();
  // Drops (written once, on the drop).
  void accountDropped(const QString& userCode, QTreeWidgetItem* target);
  void departmentDropped(int deptId, QTreeWidgetItem* target);

  int selectedDept() const;  // 0: none
  QTreeWidgetItem* nodeOf(int deptId) const;

  // Tests answer the dialogs: `answer` gets each dialog before it is shown and returns true to
  // accept it, false to cancel it; messages and confirmations are recorded in lastMessage.
  std::function<bool(QDialog&)> answer;
  QString lastMessage;

 private:
  template <class F>
  bool withStore(F&& f);
  bool confirm(const QString& text);
  void inform(const QString& text, bool error = false);
  int execDialog(QDialog& d);
  NameKind currentKind() const;
  QTreeWidget* currentNameList() const;
  void fillNames(QTreeWidget* list, const std::vector<NamedRow>& rows);

  Database& db_;
  Qt::SortOrder order_ = Qt::AscendingOrder;
  int sortColumn_ = -1;
};

// Portal link dialog.
class TFUrl : public QDialog {
 public:
  TFUrl(const QString& caption, QWidget* parent = nullptr);
  QLineEdit *eUrl, *eUrlName;
  QSpinBox* seSeq;
  QComboBox* cbType;
  QPushButton *BTOK, *BTCancel;
};

// The portal link list: shows the stored links and adds new ones.
class TFset : public QDialog {
 public:
  TFset(Database& db, QWidget* parent = nullptr);
  void NNewEmployee2Click();
  void reload();

  QTreeWidget* LVUsers;
  std::function<bool(QDialog&)> answer;
  QString lastMessage;

 private:
  Database& db_;
};

}  // namespace mirelo::server
