// The file flow of the conversation windows over FileTransfers: offers from a window's send-file
// command and captured screen pictures, the offer fragments and their links, the questions
// (where to save, whether to resume), a progress panel per transfer beside the conversation,
// and the lines that end each transfer. An incoming offer finds its window through
// ChatFlows::openWindowFor.
//
// Threading: main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <set>

#include "client/core/chat_flows.h"
#include "client/peer/file_transfers.h"
#include "client/peer/ui/transfer_html.h"
#include "client/peer/ui/transfer_panel.h"

namespace mirelo::client {

class SettingsStore;

class TransferFlow : public QObject, public FileFlow {
  Q_OBJECT
 public:
  // The questions the flow asks; replaced by tests (the defaults are the usual dialogs).
  struct Dialogs {
    // Where to save an offered file; `proposed` is the folder and name the dialog starts with.
    // Empty when the user cancelled.
    std::function<QString(QWidget* parent, const QString& proposed)> savePath;
    // "此文件在上次传输时被中断，是否使用断点续传方式接收？"
    std::function<bool(QWidget* parent)> askResume;
    std::function<void(QWidget* parent, const QString& caption, const QString& text, bool error)> message;
  };

  TransferFlow(FileTransfers& transfers, std::function<ChatHost*(std::int32_t)> openWindowFor, QString appDir,
               QObject* parent = nullptr);

  void setOpenWindowFor(std::function<ChatHost*(std::int32_t)> f) { openWindowFor_ = std::move(f); }
  // Where the fragments' pictures (Images/*.gif) lie, ending in '/' (the program folder by default).
  void setArtDir(QString dir) { artDir_ = std::move(dir); }
  // Where the save dialog remembers the folder chosen last, per login name (none: only for the
  // life of the flow).
  void setSaveFolderStore(SettingsStore* store, std::function<QString()> loginName);
  // The folder received files are proposed in until the user chooses another: ReceivedFiles/<own
  // ID>/ under the program folder.
  QString receivedFilesDir() const;
  // What the save dialog starts with for a file offered under `name`: the folder chosen last
  // while it exists, else receivedFilesDir() (created when missing), and the bare name.
  QString proposedSavePath(const QString& name) const;
  Dialogs& dialogs() { return dialogs_; }
  FileTransfers& transfers() { return transfers_; }
  TransferPanel* panelOf(const QString& id) const;
  ChatHost* hostOf(const QString& id) const;

  // ChatFlow
  bool handleLink(ChatHost& host, const QString& target) override;
  int runningTasks(const ChatHost& host) const override;
  void stopAll(ChatHost& host) override;
  void hostClosed(ChatHost& host) override;
  // FileFlow
  void offerFile(ChatHost& host, std::int32_t personId, const QString& path) override;
  void sendScreenPicture(ChatHost& host, std::int32_t personId, const QImage& picture) override;
  bool screenPictureInTransfer(std::int32_t personId) const override;
  int outgoingTransfers(std::int32_t personId) const override;
  bool isReceivedPath(const ChatHost& host, const QString& path) const override;

 private:
  struct Entry {
    ChatHost* host = nullptr;
    QPointer<TransferPanel> panel;
  };
  void offer(ChatHost& host, std::int32_t personId, const QString& path, bool image);
  void accept(ChatHost& host, const QString& id);
  void addPanel(const QString& id, const TransferView& v);
  void dropPanel(const QString& id);
  void onOffered(const TransferView& v);
  void onOfferArrived(const TransferView& v);
  void onStarted(const TransferView& v);
  void onProgress(const TransferView& v);
  void onResumeArrived(const TransferView& v);
  void onMoving(const TransferView& v);
  void onCompleted(const TransferView& v);
  void onEnded(const TransferView& v, TransferEnd how, std::int32_t by);
  void onFileError(const TransferView& v, const QString& text);
  // The offer fragment's elements in its window (nullptr: a picture, or a window that only appends).
  ChatElementHost* fragmentOf(const TransferView& v) const;
  void setPercent(const TransferView& v, const QString& text);
  void rememberSaveFolder(const QString& folder);
  QString saveFolderKey() const;
  void showEnd(ChatHost& host, const TransferView& v, const transfer_html::EndState& e, const QString& fallbackLine,
               const char* image);
  void say(ChatHost* host, const QString& caption, const QString& text, bool error);

  FileTransfers& transfers_;
  std::function<ChatHost*(std::int32_t)> openWindowFor_;
  QString appDir_;
  QString artDir_;  // the fragments' pictures
  Dialogs dialogs_;
  SettingsStore* store_ = nullptr;
  std::function<QString()> loginName_;
  QString lastSaveDir_;
  ChatHost* offering_ = nullptr;  // the window of the offer being made
  std::map<QString, Entry> entries_;
  std::map<const ChatHost*, std::set<QString>> received_;
};

}  // namespace mirelo::client
