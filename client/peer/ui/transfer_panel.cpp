/*
 * Shows one transfer as a Qt widget that holds only the transfer's id and its child widgets. The
 * constructor builds the layout and then calls show(), which each later update calls again with a
 * fresh TransferView.
 */
#include "client/peer/ui/transfer_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/peer/ui/transfer_html.h"

namespace mirelo::client {

TransferPanel::TransferPanel(const TransferView& v, QWidget* parent)
    : QWidget(parent), id_(v.id), title_(new QLabel(this)), bar_(new QProgressBar(this)), status_(new QLabel(this)),
      stop_(new QPushButton(this)) {
  setObjectName(QStringLiteral("TransferPanel"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(4, 4, 4, 4);
  col->setSpacing(2);
  title_->setText((v.direction == 0 ? QStringLiteral("发送：") : QStringLiteral("接收：")) + v.fileName);
  title_->setToolTip(v.path);
  col->addWidget(title_);
  auto* row = new QHBoxLayout;
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  bar_->setTextVisible(true);
  row->addWidget(bar_, 1);
  row->addWidget(stop_);
  col->addLayout(row);
  status_->setWordWrap(true);
  col->addWidget(status_);
  // One signal serves interrupting, cancelling and declining. Only the button's text differs, so
  // the listener has to judge by the transfer's state what the click means.
  connect(stop_, &QPushButton::clicked, this, [this] { emit stopClicked(id_); });
  show(v, v.started ? QString() : (v.direction == 0 ? QStringLiteral("等待对方回应...") : QStringLiteral("等待您的回应...")));
}

// Refreshes the contents only. It also hides QWidget::show() for calls on a TransferPanel, so
// setVisible(true) is the way to display the panel.
void TransferPanel::show(const TransferView& v, const QString& status) {
  // Thousandths, matching the bar's range: 333 of 1000 bytes give 333 and the text "33%". A size
  // of zero skips the division.
  const int permille = v.size > 0 ? static_cast<int>(v.done * 1000 / v.size) : (v.started ? 0 : 0);
  bar_->setValue(permille);
  bar_->setFormat(QStringLiteral("%1%").arg(permille / 10));
  stop_->setText(v.started ? QStringLiteral("中断") : (v.direction == 0 ? QStringLiteral("取消") : QStringLiteral("拒绝")));
  status_->setText(status.isEmpty() ? transfer_html::progressText(v) : status);
}

}  // namespace mirelo::client
