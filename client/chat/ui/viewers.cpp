// Placeholders until the history viewer and the pickers exist: each says so.
#include "client/chat/ui/viewers.h"

#include <QMessageBox>

namespace mirelo::client {
namespace {
void notYet(QWidget* parent) {
  QMessageBox::information(parent, QStringLiteral("提示"), QStringLiteral("此功能尚未提供。"));
}
}  // namespace

void OpenFacePicker(ChatPickerHost& host, QWidget*) { notYet(host.pickerWindow()); }
void OpenBackgroundPicker(ChatPickerHost& host, QWidget*) { notYet(host.pickerWindow()); }
void OpenColourPicker(ChatPickerHost& host, QWidget*) { notYet(host.pickerWindow()); }
void OpenHistoryViewer(QWidget* parent, const QString&, std::int32_t, std::int32_t, const QString&) {
  notYet(parent);
}

}  // namespace mirelo::client
