// What a conversation window opens besides itself: the history viewer and the three appearance
// pickers (faces, background, theme colour). The window implements ChatPickerHost; the pickers
// and the viewer know nothing else of it.
//
// Threading: main thread only.
#pragma once

#include <QString>
#include <cstdint>

class QTextEdit;
class QWidget;

namespace mirelo::client {

// The conversation window as a picker sees it.
class ChatPickerHost {
 public:
  virtual ~ChatPickerHost() = default;
  // The conversation window: hidden while a dialog of a picker is open, shown again afterwards.
  virtual QWidget* pickerWindow() = 0;
  // MsgInput: a picked face is inserted at its caret; it takes the focus after a pick.
  virtual QTextEdit* inputBox() = 0;
  // Stores BackGroundImage and restyles the conversation pane ("" = no picture).
  virtual void SetBackgroundImage(const QString& pathOrUrl) = 0;
  // The process-wide theme colour (TColor 0x00BBGGRR) and ApplyColorScheme: recolours the main
  // window and every conversation window.
  virtual std::int32_t themeColour() const = 0;
  virtual void ApplyColorScheme(std::int32_t tcolor) = 0;
  // Writes "CustomColor" under the signed-in user's Init key ("" = back to the default).
  virtual void storeCustomColour(const QString& value) = 0;
  // The shipped artwork's folder (Folders::ArtDir), ending in '/': the presets are
  // + "Back/<n>.jpg", the faces + "Face/<n>.gif", the face sheet + "Pic/Faces.bmp".
  virtual QString appDir() const = 0;
};

// Each picker exists at most once in the process: opening one while it is open does nothing.
// `button` is the tool button that opened it (the picker places itself just above it).
void OpenFacePicker(ChatPickerHost& host, QWidget* button);
void OpenBackgroundPicker(ChatPickerHost& host, QWidget* button);
void OpenColourPicker(ChatPickerHost& host, QWidget* button);

// THistoryForm for one partner (-1 and "系统消息" for the system messages): an open viewer is
// closed first. `historyDir` is HistoryDir, `ownId` MyAccount's user ID.
void OpenHistoryViewer(QWidget* parent, const QString& historyDir, std::int32_t ownId,
                       std::int32_t partnerId, const QString& partnerName);
// Closes the viewer when one is open (the login that opened it ended).
void CloseHistoryViewer();

}  // namespace mirelo::client
