/*
 * Turns typed text into enciphered records and paces their hand-over. composeMessage refuses or
 * normalises the text, splits its GBK form and enciphers each piece; planSend lists who gets which
 * piece after what wait; ChatSendQueue pairs each step with its own copy of the record and works
 * through them on one timer. The receiver is filled in only at hand-over, so one set of composed
 * records serves all participants.
 */
#include "client/chat/composition.h"

#include <algorithm>

#include "protocol/des_str.h"
#include "protocol/text.h"

namespace mirelo::client {
namespace {

// Length in bytes of the GBK character starting at `i`.
std::size_t gbkCharLength(const std::string& s, std::size_t i) {
  // A lead byte that ends the string counts as one byte, so stepping by this length never runs
  // past the buffer.
  const auto c = static_cast<unsigned char>(s[i]);
  return (c >= 0x81 && c <= 0xFE && i + 1 < s.size()) ? 2 : 1;
}

}  // namespace

QString normaliseMessageText(const QString& text) {
  QString out;
  out.reserve(text.size() + 8);
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == QChar('\r')) {
      out += QStringLiteral("\r\n");
      // Skips the LF of a CR LF pair, which would otherwise become a second line break.
      if (i + 1 < text.size() && text[i + 1] == QChar('\n')) ++i;
    } else if (c == QChar('\n') || c == QChar(QChar::ParagraphSeparator) || c == QChar(QChar::LineSeparator)) {
      out += QStringLiteral("\r\n");
    } else if (c != QChar(0)) {
      out += c;
    }
  }
  return out;
}

bool isBlankMessage(const QString& text) {
  // Empty text is blank too, since all_of holds for no characters. Tabs and line breaks lie below
  // the space and count as blank; the full-width space U+3000 does not.
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() <= ' '; });
}

std::vector<std::string> splitMessage(const QString& text) {
  std::string gbk = utf8ToGbk(text.toStdString());
  // 600 two-byte characters (1200 bytes) are cut here to 1080 bytes, which leaves 540 characters
  // in three pieces. 600 ASCII characters pass this cut and are stopped by the character limit in
  // the loop.
  gbk.resize(gbkPrefixLength(gbk, kMaxMessageBytes));
  std::vector<std::string> pieces;
  int chars = 0;
  for (std::size_t i = 0; i < gbk.size() && chars < kMaxMessageChars; ++chars) {
    // Opens a piece at characters 0, 180 and 360, before the append, so back() has a piece to
    // refer to.
    if (chars % kPieceChars == 0) pieces.emplace_back();
    const std::size_t n = gbkCharLength(gbk, i);
    pieces.back().append(gbk, i, n);
    i += n;
  }
  return pieces;
}

ComposedMessage composeMessage(const QString& plain, qsizetype documentBytes, const ChatFont& font,
                               const TChatMessage& roomTemplate, std::int32_t ownId, TDateTime now) {
  ComposedMessage out;
  if (documentBytes >= kMaxInputDocumentBytes) {
    out.refusal = QString::fromUtf8(kRefuseTooManyPictures);
    return out;
  }
  const QString text = normaliseMessageText(plain);
  if (isBlankMessage(text)) {
    out.refusal = QString::fromUtf8(kRefuseEmpty);
    return out;
  }
  TChatMessage first;
  first.SenderID = ownId;
  first.SendTime = now;
  first.FontName = fitGbk(font.name.left(20).toStdString(), 20);
  first.FontColor = font.color;
  first.FontSize = font.size;
  first.Bold = font.bold;
  first.Italic = font.italic;
  first.Underline = font.underline;
  first.StrikeOut = font.strikeOut;
  first.RoomCount = roomTemplate.RoomCount;
  first.Room = roomTemplate.Room;
  for (const std::string& piece : splitMessage(text)) {
    TChatMessage r = first;
    r.Text = DesEncryptString(piece, ChatKey);  // at most 360 bytes: 180 characters of two bytes
    // Counts the enciphered bytes, not the characters typed.
    r.TextLength = static_cast<std::int32_t>(r.Text.size());
    out.records.push_back(std::move(r));
  }
  return out;
}

std::vector<SendStep> planSend(const std::vector<std::int32_t>& members, std::int32_t ownId, int pieces,
                               const std::function<bool(std::int32_t)>& known) {
  static constexpr int kBeforePiece[] = {0, 100, 300};
  std::vector<SendStep> plan;
  const bool group = members.size() > 2;
  int carry = 0;  // the 10 ms after the previous record of a group conversation
  for (const std::int32_t id : members) {
    if (id == ownId || (known && !known(id))) continue;
    for (int p = 0; p < pieces; ++p) {
      // Each delay counts from the previous hand-over. Three pieces in a group wait 0, 110 and 310
      // ms for the first recipient and 10, 110 and 310 ms for the next; with two members they wait
      // 0, 100 and 300 ms.
      plan.push_back({id, p, carry + (p < 3 ? kBeforePiece[p] : 300)});
      carry = group ? 10 : 0;
    }
  }
  return plan;
}

ChatSendQueue::ChatSendQueue(SendFn send, LogFn log, QObject* parent)
    : QObject(parent), send_(std::move(send)), log_(std::move(log)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &ChatSendQueue::fire);
}

void ChatSendQueue::enqueue(const std::vector<TChatMessage>& records, const std::vector<SendStep>& plan) {
  // Read before the steps are pushed, because idle() looks at steps_. Calling next() on a busy
  // queue would restart the wait that is already running.
  const bool wasIdle = idle();
  for (const SendStep& s : plan)
    if (s.piece >= 0 && s.piece < static_cast<int>(records.size())) steps_.push_back({records[s.piece], s});
  if (wasIdle) next();
}

void ChatSendQueue::flush(const SendFn& via) {
  // Stopped first, since a timeout left pending would call front() on the emptied deque.
  timer_.stop();
  while (!steps_.empty()) handOverFront(via);
  emit finished();
}

void ChatSendQueue::next() {
  if (steps_.empty()) {
    emit finished();
    return;
  }
  // Even a delay of 0 goes through the event loop, so enqueue() returns before its first record is
  // sent.
  timer_.start(steps_.front().step.delayMs);
}

void ChatSendQueue::handOverFront(const SendFn& via) {
  // The step leaves the queue before the attempt, so a failed one is reported but not tried again
  // here. The log sees the record as the transport has filled it in.
  Item it = std::move(steps_.front());
  steps_.pop_front();
  it.record.ReceiverID = it.step.recipient;
  const SendFn& send = via ? via : send_;
  if (send && send(it.record)) {
    if (log_) log_(it.record);
  } else {
    emit notSent(it.record);
  }
}

void ChatSendQueue::fire() {
  handOverFront();
  next();
}

}  // namespace mirelo::client
