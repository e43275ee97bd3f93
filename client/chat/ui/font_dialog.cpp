/*
 * Lets the user edit a ChatFont in a small modal form and hands back a new one. The constructor
 * fills the widgets from the given font, choose() runs the dialog, and font() reads the widgets
 * back after OK. The colour is the exception: no widget stores it, so it lives in colour_, which
 * the colour button's handler changes and showColour() displays.
 */
#include "client/chat/ui/font_dialog.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFontComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpinBox>

#include "client/core/colorize.h"

namespace mirelo::client {

TFontDialog::TFontDialog(const ChatFont& f, QWidget* parent) : QDialog(parent), colour_(f.color) {
  setObjectName(QStringLiteral("FontDialog1"));
  setWindowTitle(QStringLiteral("字体"));
  auto* form = new QFormLayout(this);
  name = new QFontComboBox(this);
  name->setCurrentFont(QFont(f.name));
  size = new QSpinBox(this);
  size->setRange(9, 18);
  // A size outside 9 to 18 is pulled to the nearer end: 24 opens as 18, and OK then returns 18
  // even if the user touched nothing.
  size->setValue(std::clamp(f.size, 9, 18));
  form->addRow(QStringLiteral("字体："), name);
  form->addRow(QStringLiteral("大小："), size);
  auto* effects = new QHBoxLayout;
  bold = new QCheckBox(QStringLiteral("粗体"), this);
  italic = new QCheckBox(QStringLiteral("斜体"), this);
  underline = new QCheckBox(QStringLiteral("下划线"), this);
  strikeOut = new QCheckBox(QStringLiteral("删除线"), this);
  bold->setChecked(f.bold);
  italic->setChecked(f.italic);
  underline->setChecked(f.underline);
  strikeOut->setChecked(f.strikeOut);
  for (QCheckBox* c : {bold, italic, underline, strikeOut}) effects->addWidget(c);
  form->addRow(QStringLiteral("效果："), effects);
  colour = new QPushButton(this);
  connect(colour, &QPushButton::clicked, this, [this] {
    const QColor c = QColorDialog::getColor(QColor::fromRgb(rgbFromColorRef(static_cast<std::uint32_t>(colour_))), this);
    // A cancelled colour dialog returns an invalid QColor; colour_ then keeps its value and the
    // button is redrawn unchanged.
    if (c.isValid()) colour_ = static_cast<std::int32_t>(colorRefFromRgb(c.rgb()));
    showColour();
  });
  form->addRow(QStringLiteral("颜色："), colour);
  showColour();
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

// The button's text is the colour's hex name drawn in that colour, so pure red reads #FF0000 in
// red letters.
void TFontDialog::showColour() {
  const QColor c = QColor::fromRgb(rgbFromColorRef(static_cast<std::uint32_t>(colour_)));
  colour->setText(c.name().toUpper());
  colour->setStyleSheet(QStringLiteral("color:%1").arg(c.name()));
}

ChatFont TFontDialog::font() const {
  ChatFont f;
  // The family is cut to 20 characters, so a longer name comes back shortened.
  f.name = name->currentFont().family().left(20);
  f.size = size->value();
  f.color = colour_;
  f.bold = bold->isChecked();
  f.italic = italic->isChecked();
  f.underline = underline->isChecked();
  f.strikeOut = strikeOut->isChecked();
  return f;
}

std::optional<ChatFont> TFontDialog::choose(QWidget* parent, const ChatFont& f) {
  TFontDialog d(f, parent);
  if (d.exec() != QDialog::Accepted) return std::nullopt;
  return d.font();
}

}  // namespace mirelo::client
