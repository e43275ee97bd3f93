// FontDialog1 of the conversation window: the input box's font with its effects and colour, sizes
// 9 to 18 points. Main thread only.
#pragma once

#include <QDialog>
#include <optional>

#include "client/chat/composition.h"

class QCheckBox;
class QFontComboBox;
class QPushButton;
class QSpinBox;

namespace mirelo::client {

class TFontDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TFontDialog(const ChatFont& font, QWidget* parent = nullptr);
  ChatFont font() const;
  // Modal; nothing when cancelled.
  static std::optional<ChatFont> choose(QWidget* parent, const ChatFont& font);

  QFontComboBox* name = nullptr;
  QSpinBox* size = nullptr;
  QCheckBox *bold = nullptr, *italic = nullptr, *underline = nullptr, *strikeOut = nullptr;
  QPushButton* colour = nullptr;

 private:
  void showColour();
  std::int32_t colour_ = 0;
};

}  // namespace mirelo::client
