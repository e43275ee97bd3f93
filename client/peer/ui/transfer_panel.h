// The progress panel of one transfer beside the conversation: the file, a progress bar, what is
// done and left with the speed and the time left, and the button that interrupts (or cancels,
// before the start) the transfer.
//
// Threading: main thread.
#pragma once

#include <QWidget>

#include "client/peer/file_transfers.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace mirelo::client {

class TransferPanel : public QWidget {
  Q_OBJECT
 public:
  TransferPanel(const TransferView& v, QWidget* parent = nullptr);
  void show(const TransferView& v, const QString& status = {});
  QString transferId() const { return id_; }
  QProgressBar* bar() const { return bar_; }
  QLabel* statusLabel() const { return status_; }
  QPushButton* stopButton() const { return stop_; }

 signals:
  void stopClicked(const QString& id);

 private:
  QString id_;
  QLabel* title_;
  QProgressBar* bar_;
  QLabel* status_;
  QPushButton* stop_;
};

}  // namespace mirelo::client
