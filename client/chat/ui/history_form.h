// THistoryForm: one partner's conversation history ("历史记录"). The file is read once with the
// history reader and shown as the house stylesheet lays it out (sender, receiver, date and time
// in grey, the text in the sender's font), a page of entries at a time so that a history of any
// length is quick to show; it opens on the newest page. The file is read on a worker thread: the
// window is up at once with the newest entries read from the file's end, and the whole history
// replaces them when it is read. "复制" copies the selection, "查找" opens
// a find bar that highlights every hit and steps through them across pages, "打印" prints the
// whole history, "清除记录" deletes the file after a confirmation.
//
// Only one viewer exists at a time (OpenHistoryViewer in viewers.h closes the open one); it frees
// itself when closed. Threading: main thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "client/chat/history.h"

class QAction;
class QLabel;
class QLineEdit;
class QPrinter;
class QPushButton;
class QTextBrowser;
class QTextDocument;
class QToolButton;

namespace mirelo::client {

class THistoryForm : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPageSize = 200;

  THistoryForm(QWidget* parent, const QString& historyDir, std::int32_t ownId, std::int32_t partnerId,
               const QString& partnerName);

  QString path() const { return path_; }
  // Reads the file and shows its newest page; false when there is no file. load() reads on the
  // calling thread, startLoading() on a worker (loaded() follows on the main thread).
  bool load();
  bool startLoading();
  bool isLoaded() const { return loaded_; }

  const HistoryFile& file() const { return file_; }
  QTextBrowser* browser() const { return browser_; }
  int pageCount() const;
  int page() const { return page_; }
  void showPage(int page);

  // The find bar: every entry whose text or names hold `query` is a hit; the current one is
  // selected and scrolled to, the others on the page are highlighted.
  void find(const QString& query);
  void findNext();
  void findPrevious();
  int hitCount() const { return static_cast<int>(hits_.size()); }
  int currentHit() const { return hit_; }  // -1: none
  QLineEdit* findEdit() const { return findEdit_; }

  // The whole history as one document; and printed on `printer` (the print dialog's choice) a
  // few thousand entries at a time, each part from a new page, under a progress window.
  std::unique_ptr<QTextDocument> wholeDocument() const;
  void printTo(QPrinter* printer) const;

  // "清除记录": asks, deletes, tells (the viewer hides while the boxes are up).
  void clearHistory();

 signals:
  void loaded();

 private:
  void print();
  void showFindBar();
  void goToHit(int i);
  void highlight();
  void updatePager();
  void apply(HistoryFile file);

  QString path_, partnerName_;
  HistoryFile file_;
  bool loaded_ = false;
  int generation_ = 0;  // a read begun before the file was deleted is not shown
  int page_ = 0;
  // Document position where each entry of the page starts, and one past the page's end.
  std::vector<int> starts_;
  QString query_;
  std::vector<int> hits_;
  int hit_ = -1;

  QTextBrowser* browser_;
  QWidget* findBar_;
  QLineEdit* findEdit_;
  QLabel* findCount_;
  QWidget* pager_;
  QAction* pagerAction_;
  QLabel* pageLabel_;
  QToolButton* prevPage_;
  QToolButton* nextPage_;
};

// The open viewer (nullptr when none).
THistoryForm* openHistoryViewer();

}  // namespace mirelo::client
