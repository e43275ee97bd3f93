// The flows a conversation window hosts (file offers and transfers, screen pictures, audio and
// video conversations) as the window and the flows see each other. The window owns none of their
// logic: it hands its commands and the links of their fragments to the installed flows, and asks
// them how many tasks it still runs when it closes. A flow that is not installed (nullptr) makes
// the window's command say that the function is not available yet.
//
// Threading: main thread only, like the windows.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

class QWidget;

namespace mirelo::client {

// A window that can change an element of its conversation pane in place: the element with that
// id in a fragment it was given (a <span>, <div>, <font> or <td> with an id, or an <img> with an
// id). The flows use it when the window offers it (ChatHost::elements); otherwise each change is
// appended as a new line. Replacing an element's content takes its old links away with it.
class ChatElementHost {
 public:
  virtual ~ChatElementHost() = default;
  // False when no element of that id is shown (nothing changes then).
  virtual bool setElementHtml(const QString& elementId, const QString& html) = 0;
  virtual bool setImageSource(const QString& elementId, const QString& src) = 0;
  // Gives the table column of the cell with that id `percent` of the table's width (the other
  // columns share the rest): a progress bar drawn as two cells. False when there is no such cell.
  virtual bool setCellWidth(const QString& /*elementId*/, int /*percent*/) { return false; }
};

// One conversation window as a flow sees it. Implemented by TChatingForm.
class ChatHost {
 public:
  virtual ~ChatHost() = default;
  // The window itself (parent for dialogs and panels).
  virtual QWidget* hostWidget() = 0;
  // FRecipients: the participants, the user included, in set order.
  virtual std::vector<std::int32_t> recipients() const = 0;
  // Appends an HTML fragment to the conversation pane (never re-lays out what is shown).
  virtual void AppendHtml(const QString& fragment) = 0;
  // A panel of a running task (progress of a transfer, the audio controls, a video picture): the
  // window shows it beside the conversation until it is removed or destroyed.
  virtual void addTaskPanel(QWidget* panel) = 0;
  virtual void removeTaskPanel(QWidget* panel) = 0;
  // FAudioOpen / FVideoOpen: forbid inviting more participants while set.
  virtual void setAudioOpen(bool open) = 0;
  virtual void setVideoOpen(bool open) = 0;
  virtual bool audioOpen() const = 0;
  virtual bool videoOpen() const = 0;
  // Shows the window (restoring it) and, when `alert`, plays the new-message sound and flashes
  // the caption by the usual rule.
  virtual void showConversation(bool alert) = 0;
  // The window's in-place changes of shown fragments; nullptr when it only appends.
  virtual ChatElementHost* elements() { return nullptr; }
};

// A flow answers the links of its own fragments and counts its tasks per window.
class ChatFlow {
 public:
  virtual ~ChatFlow() = default;
  // `target` is the link as the window received it with "about:blank"/"about:" removed and
  // trimmed, e.g. "TFAccept_12". True when the flow took it (the navigation is cancelled). An
  // identifier that is no longer known is taken and ignored.
  virtual bool handleLink(ChatHost& host, const QString& target) = 0;
  // Running tasks of this window (counted when it closes).
  virtual int runningTasks(const ChatHost& host) const = 0;
  // The user confirmed closing: stop every task of the window (a transfer as a user cancel).
  virtual void stopAll(ChatHost& host) = 0;
  // The window is going away: forget it (no more calls on `host`).
  virtual void hostClosed(ChatHost& host) { (void)host; }
};

// File offers and screen pictures.
class FileFlow : public ChatFlow {
 public:
  // Starts the offer of `path` to `personId` in `host`.
  virtual void offerFile(ChatHost& host, std::int32_t personId, const QString& path) = 0;
  // A captured screen picture, sent as a picture transfer shown inline.
  virtual void sendScreenPicture(ChatHost& host, std::int32_t personId, const QImage& picture) = 0;
  // For the capture checks: a screen picture from the user to him still in transfer, and how many
  // transfers from the user to him are in progress.
  virtual bool screenPictureInTransfer(std::int32_t personId) const = 0;
  virtual int outgoingTransfers(std::int32_t personId) const = 0;
  // Files this window put on disk (received files and their folders): only these open from a
  // "File://" link.
  virtual bool isReceivedPath(const ChatHost& host, const QString& path) const = 0;
};

// Audio and video conversations.
class MediaFlow : public ChatFlow {
 public:
  virtual bool hasLocalDevice() const = 0;  // a sound device / a camera on this computer
  virtual void invite(ChatHost& host, std::int32_t personId) = 0;
};

// The screen capture window: grabs the screen and, when the user confirms, hands the picture to
// `send`.
class CaptureFlow {
 public:
  virtual ~CaptureFlow() = default;
  // True when the capture window opened (the caller then leaves a hidden window hidden).
  virtual bool capture(ChatHost& host, std::int32_t personId,
                       std::function<void(const QImage&)> send) = 0;
  // A capture window is open (Ctrl+C / Ctrl+A then belong to it).
  virtual bool captureOpen() const = 0;
};

// What the conversation windows were given at start-up. `openWindowFor` finds or creates the
// two-person window with a person, shows it and returns it (nullptr when it cannot be made): an
// incoming offer or invitation uses it to find its window.
struct ChatFlows {
  FileFlow* files = nullptr;
  MediaFlow* audio = nullptr;
  MediaFlow* video = nullptr;
  CaptureFlow* capture = nullptr;
  std::function<ChatHost*(std::int32_t personId)> openWindowFor;
};

}  // namespace mirelo::client
