// TChatingForm ("对话"): one conversation window. The upper pane (MsgContent) shows the
// conversation document, which only grows; the lower pane (MsgInput) takes the next message with
// its faces. The window hosts the file, picture, audio and video flows: it hands them its commands
// and the links of their fragments, shows their task panels, and asks them what still runs when it
// closes. It holds no protocol logic: composing, rendering and history are client/chat's; sending
// goes through the environment its ChatWindows gives it.
//
// Windows come only from ChatWindows::FindOrCreateChatWindow. A window is created hidden; its
// callers show it. Main thread only.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "client/core/conversation_window.h"
#include "client/chat/chat_document.h"
#include "client/chat/composition.h"
#include "client/chat/conversation.h"
#include "client/chat/conversations.h"
#include "client/chat/ui/viewers.h"
#include "client/core/chat_flows.h"
#include "protocol/records.h"

class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QTextBrowser;
class QTextEdit;
class QToolButton;
class QVBoxLayout;

namespace mirelo::client {

class ChatWindows;
class TChatingForm;

// The window as the main window's tray and contact commands see it.
class ChatConversation : public ConversationWindow {
  Q_OBJECT
 public:
  explicit ChatConversation(TChatingForm& form);
  bool isShown() const override;
  void showAndFocus() override;
  void sendFile(const QString& path) override;
  void startAudio() override;
  void startVideo() override;
  TChatingForm& form() { return form_; }

 private:
  TChatingForm& form_;
};

class TChatingForm : public QWidget, public ChatHost, public ChatElementHost, public ChatPickerHost {
  Q_OBJECT
 public:
  // Design-time geometry (the stored values replace width and height).
  static constexpr int kDesignWidth = 540;
  static constexpr int kDesignHeight = 460;
  static constexpr int kToolbarHeight = 34;
  static constexpr int kBottomBarHeight = 34;
  static constexpr int kDesignInputHeight = 120;
  static constexpr int kParticipantsWidth = 150;
  static constexpr int kNoticeHeight = 24;

  // The window of conversation `chat` (its participants become FRecipients).
  TChatingForm(ChatWindows& owner, Conversation& chat, QWidget* parent = nullptr);
  ~TChatingForm() override;

  // ---- state ----
  TRecipientSet FRecipients;
  QString FPendingFile;
  bool FSystemMode = false;
  bool FAudioOpen = false, FVideoOpen = false;
  qint64 FTypingSeenAt = -1, FTypingSentAt = -1;
  ChatConversation& conversation() { return *conversation_; }
  // The conversation shown (owned by Conversations; nullptr once the login ended).
  Conversation* chat() const { return chat_.data(); }
  bool announced() const { return conversation_->FAnnounced; }

  // ---- operations other parts call ----
  void RefreshRecipients(bool rebuild);
  void ShowTyping(bool typing);
  // Each tick of TimerShowInputing.
  void TimerShowInputingTimer();
  void ApplyThemeColour(std::uint32_t colour);
  // Renders one record; with `log` also has the conversations append it to the history. False
  // when logging failed (the record is shown all the same).
  bool ShowChatMessage(const QString& senderName, bool log, const TChatMessage& m);
  // The line of a piece the transport did not take.
  void ShowNotSent(const TChatMessage& m);
  void AppendHtml(const QString& fragment) override;
  void SetBodyHtml(const QString& fragment);

  // ---- commands ----
  void SendInput();
  void invite();
  void sendFileCommand(const QString& path);  // empty: the file dialog
  void audioCommand();
  void videoCommand();
  void historyCommand();
  void fontCommand();
  void captureCommand(bool minimiseFirst);
  void setSendOnEnter(bool enter);
  bool sendOnEnter() const { return sendOnEnter_; }
  // A link of the conversation pane (as the browser gives it).
  void dispatchLink(const QString& url);
  // Closing with the task check; false when the user kept the window.
  bool tryClose();
  // The login ended: the flows stop this window's tasks and forget it (no question asked).
  void releaseFlows();

  // The participant selected in the list (0: none) and the list's size.
  std::int32_t selectedParticipant() const;
  int listedParticipants() const;
  // The notice line's text ("" when none).
  QString noticeText() const;
  int splitTop() const { return splitTop_; }
  // A splitter drag from where it is to `to` under the drag limits (the mouse does this).
  void dragSplitterTo(int to);
  bool participantsShown() const;
  void toggleParticipants();
  ChatDocument& chatDocument() { return doc_; }
  ChatFont inputFont() const;
  void setInputFont(const ChatFont& f, bool store);

  // ---- ChatHost ----
  QWidget* hostWidget() override { return this; }
  std::vector<std::int32_t> recipients() const override { return FRecipients; }
  void addTaskPanel(QWidget* panel) override;
  void removeTaskPanel(QWidget* panel) override;
  void setAudioOpen(bool open) override { FAudioOpen = open; }
  void setVideoOpen(bool open) override { FVideoOpen = open; }
  bool audioOpen() const override { return FAudioOpen; }
  bool videoOpen() const override { return FVideoOpen; }
  void showConversation(bool alert) override;
  ChatElementHost* elements() override { return this; }

  // ---- ChatElementHost: a fragment's element changes where it is shown ----
  bool setElementHtml(const QString& elementId, const QString& html) override;
  bool setImageSource(const QString& elementId, const QString& src) override;
  bool setCellWidth(const QString& elementId, int percent) override;

  // ---- ChatPickerHost ----
  QWidget* pickerWindow() override { return this; }
  QTextEdit* inputBox() override { return MsgInput; }
  void SetBackgroundImage(const QString& pathOrUrl) override;
  std::int32_t themeColour() const override;
  void ApplyColorScheme(std::int32_t tcolor) override;
  void storeCustomColour(const QString& value) override;
  QString appDir() const override;

  // ---- controls ----
  QWidget* PnlLeftTop = nullptr;
  QWidget* PnlSpplit = nullptr;
  QWidget* PnlLeftBottom = nullptr;
  QWidget* PnlRightBottom = nullptr;
  QWidget* toolbar = nullptr;
  QWidget* bottomBar = nullptr;
  QTextBrowser* MsgContent = nullptr;
  QTextEdit* MsgInput = nullptr;
  QListWidget* tUserList = nullptr;
  QLabel* lblUserListTitle = nullptr;
  QToolButton* ImgArrow = nullptr;
  QToolButton* fcImageBtn1 = nullptr;  // 视频
  QToolButton* fcImageBtn2 = nullptr;  // 邀请
  QToolButton* fcImageBtn3 = nullptr;  // 传送文件
  QToolButton* fcImageBtn4 = nullptr;  // 音频
  QToolButton* fcImageBtn5 = nullptr;  // 历史纪录
  QToolButton* ImgHaveVideoDevice = nullptr;
  QToolButton* ImgFont = nullptr;
  QToolButton* ImgSelFace = nullptr;
  QToolButton* ImgSelBack = nullptr;
  QToolButton* ImgSelColor = nullptr;
  QToolButton* ImgCopyScreen = nullptr;
  QToolButton* ImgHistory = nullptr;
  QToolButton* ImgClose = nullptr;
  QToolButton* ImgSend = nullptr;
  QToolButton* ImgSendType = nullptr;
  QMenu* SendTypePopupMenu = nullptr;
  QAction* TMEnter = nullptr;
  QAction* TMCtrlEnter = nullptr;
  QMenu* WebPopupMenu = nullptr;
  QMenu* PopupMenuEdit = nullptr;
  QLabel* FStatusIcon = nullptr;
  QLabel* FStatusLabel = nullptr;
  QTimer TimerShowInputing;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  friend class ChatWindows;
  void buildUi();
  void restoreSettings();
  void layoutPanels();
  void storeBounds();
  QString storeKey() const;
  QString fontKey() const;
  void setNotice(const QString& text);
  void removeNotice();
  void onInputChanged();
  void becomeSystemWindow();
  const TEmployeeInfo* participant(std::int32_t id) const;
  QString nameOf(std::int32_t id) const;
  // The person of a two-person flow and the window it runs in; nullptr when none is chosen
  // (`refusal` was said).
  TChatingForm* flowWindow(const QString& refusal, std::int32_t& person);
  void say(const QString& text, bool icon = true);
  bool flowMissing(const void* flow);
  void registerFaceResources();

  ChatWindows& owner_;
  std::unique_ptr<ChatConversation> conversation_;
  ChatDocument doc_;
  QPointer<Conversation> chat_;
  std::vector<TEmployeeInfo> members_;  // private copies of the listed participants' records
  QVBoxLayout* taskArea_ = nullptr;
  QWidget* noticeBar_ = nullptr;  // holds FStatusIcon and FStatusLabel
  std::vector<QPointer<QWidget>> taskPanels_;
  std::uint32_t theme_ = 0;
  QString background_;
  int splitTop_ = 0;
  int inputHeight_ = kDesignInputHeight;
  bool participantsShown_ = false;
  bool participantsToggledByUser_ = false;
  bool sendOnEnter_ = false;
  bool inputWasEmpty_ = true;
  bool convertingFaces_ = false;
  bool shownOnce_ = false;
  bool closing_ = false;
  bool destroying_ = false;  // in the destructor: children going away lay nothing out
  bool layingOut_ = false;
  // Splitter drag.
  bool dragging_ = false;
  int dragY_ = 0, dragTop_ = 0;
};

}  // namespace mirelo::client
