// Composing a typed message: the refusals, the cut into pieces of at most 180 characters, one
// enciphered TChatMessage per piece, and the order and pauses in which the pieces go to each
// participant. ChatSendQueue runs that plan on timers, so the window never waits.
//
// Text here is UTF-8 / QString; a piece becomes GBK only when it is enciphered, so the limits
// count characters as the peer will see them (every GBK character is one or two bytes).
//
// Threading: the functions are pure; ChatSendQueue lives on the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/datetime.h"
#include "protocol/records.h"

namespace mirelo::client {

inline constexpr int kPieceChars = 180;
inline constexpr int kMaxMessageChars = 540;
inline constexpr int kMaxMessageBytes = 1080;      // of the GBK form
inline constexpr int kMaxInputDocumentBytes = 100000;  // the input box's saved form
inline constexpr const char* kRefuseTooManyPictures = "图标数量过多！";
inline constexpr const char* kRefuseEmpty = "消息内容不能为空！";

// The input box's font as the records carry it.
struct ChatFont {
  QString name = QStringLiteral("宋体");
  std::int32_t color = 0;  // TColor 0x00BBGGRR
  std::int32_t size = 9;   // points
  bool bold = false, italic = false, underline = false, strikeOut = false;
  bool operator==(const ChatFont&) const = default;
};

// Line breaks as peers write them (CR LF): the input box's LF, CR LF, CR and paragraph
// separators all become CR LF. NUL characters are dropped (the cipher cannot carry a trailing one).
QString normaliseMessageText(const QString& text);

// True when the text holds nothing but characters up to the space (the refusal's notion of empty).
bool isBlankMessage(const QString& text);

// The pieces of a message: its GBK form cut to 1080 bytes on a character boundary, then to 540
// characters, then cut into consecutive pieces of at most 180 characters (none when empty).
// Each piece is returned as GBK bytes, ready for the cipher.
std::vector<std::string> splitMessage(const QString& text);

// The result of the Send command before anything travels: a refusal text, or the records (one per
// piece, recipient and stamp still open) and the pieces' plain text for showing them at once.
struct ComposedMessage {
  QString refusal;  // empty when accepted
  std::vector<TChatMessage> records;
};
// `documentBytes`: the size of the input box's saved form (the refusal for too many pictures).
// `plain`: its plain text, pictures already turned back into codes.
ComposedMessage composeMessage(const QString& plain, qsizetype documentBytes, const ChatFont& font,
                               const TChatMessage& roomTemplate, std::int32_t ownId, TDateTime now);

// One hand-over of the send loop: piece `piece` to `recipient` after waiting `delayMs`.
struct SendStep {
  std::int32_t recipient = 0;
  int piece = 0;
  int delayMs = 0;
  bool operator==(const SendStep&) const = default;
};
// For each member of the set in set order (the user and contacts the directory does not know are
// skipped), each piece in order: 100 ms before the second piece, 300 ms before the third, and
// with more than two members 10 ms after each record.
std::vector<SendStep> planSend(const std::vector<std::int32_t>& members, std::int32_t ownId, int pieces,
                               const std::function<bool(std::int32_t)>& known);

// Runs send plans one after another on timers. `send` hands a record to the peer transport (which
// sets the sender and the stamp; false when it could not take it, which is ignored as the pending
// list governs resends); `log` then appends the record as sent to the history.
class ChatSendQueue : public QObject {
  Q_OBJECT
 public:
  using SendFn = std::function<bool(TChatMessage&)>;
  using LogFn = std::function<void(const TChatMessage&)>;
  ChatSendQueue(SendFn send, LogFn log, QObject* parent = nullptr);

  void enqueue(const std::vector<TChatMessage>& records, const std::vector<SendStep>& plan);
  // Hands every remaining record over now, without the pauses (the login is ending); through
  // `via` instead of the queue's own transport when given.
  void flush(const SendFn& via = {});
  bool idle() const { return steps_.empty() && !timer_.isActive(); }
  std::size_t waiting() const { return steps_.size(); }

 signals:
  // The transport could not take the record (not logged in, contact gone): it was neither sent
  // nor logged, and the window says so.
  void notSent(const TChatMessage& record);
  void finished();

 private:
  struct Item {
    TChatMessage record;
    SendStep step;
  };
  void next();
  void fire();
  void handOverFront(const SendFn& via = {});

  SendFn send_;
  LogFn log_;
  std::deque<Item> steps_;
  QTimer timer_;
};

}  // namespace mirelo::client
