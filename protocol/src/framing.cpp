/*
 * Splits a byte stream or a datagram into messages of one code byte and a payload whose length
 * follows from the code, and builds such messages. For streams, bytes go in through feed, or
 * through prepare and then commit, and next is called until it returns nothing. Unread bytes lie
 * between pos_ and end_ in buf_.
 */
#include "protocol/framing.h"

#include <cstring>
#include <string>

namespace mirelo {

void FrameReader::compact() {
  if (pos_ == 0) return;
  // Source and target may overlap, so memcpy would not do.
  if (pos_ < end_) std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
}

// The span, like views from next, points into buf_ and must not be used after another prepare or
// feed, which may move the bytes.
std::span<std::uint8_t> FrameReader::prepare(std::size_t n) {
  // Moving the unread tail to the front is cheap: it is at most one partial message.
  compact();
  if (buf_.size() < end_ + n) buf_.resize(std::max(end_ + n, buf_.size() * 2));
  return {buf_.data() + end_, n};
}

// Call after prepare with the number of bytes really written; it may be less than was asked for.
void FrameReader::commit(std::size_t n) { end_ = std::min(end_ + n, buf_.size()); }

void FrameReader::feed(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  auto area = prepare(data.size());
  std::memcpy(area.data(), data.data(), data.size());
  commit(data.size());
}

std::optional<MessageView> FrameReader::next() {
  if (failed_ || pos_ >= end_) return std::nullopt;
  const std::uint8_t code = buf_[pos_];
  auto size = payloadSize(dir_, code);
  // Without a size the start of the following message cannot be found, so the reader stays failed
  // and returns nothing more.
  if (!size) {
    failed_ = true;
    badCode_ = code;
    return std::nullopt;
  }
  // Leaves a partial message in place: a client heartbeat needs 1 + 4 bytes, so with 3 buffered
  // nothing is consumed.
  if (end_ - pos_ < 1 + *size) return std::nullopt;
  MessageView m{code, {buf_.data() + pos_ + 1, *size}};
  pos_ += 1 + *size;
  return m;
}

DatagramResult parseDatagram(std::span<const std::uint8_t> datagram) {
  DatagramResult r;
  if (datagram.empty()) return r;
  auto size = payloadSize(Direction::Udp, datagram[0]);
  if (!size) {
    r.status = DatagramStatus::UnknownCode;
    return r;
  }
  // Bytes beyond the expected size are accepted and left out of the view.
  if (datagram.size() < 1 + *size) {
    r.status = DatagramStatus::TooShort;
    return r;
  }
  r.status = DatagramStatus::Ok;
  r.message = {datagram[0], datagram.subspan(1, *size)};
  return r;
}

void checkMessageSize(std::uint8_t code, std::size_t size) {
  const CommandInfo* c = commandInfo(code);
  if (!c) throw RecordError("unknown command code " + std::to_string(code));
  // Testing the sign first keeps an undefined channel (-1) from matching. A size valid on one
  // channel passes, whichever way the message will go.
  auto is = [&](int n) { return n >= 0 && static_cast<std::size_t>(n) == size; };
  if (!is(c->clientToServer) && !is(c->serverToClient) && !is(c->udp))
    throw RecordError(std::string(c->name) + " cannot carry " + std::to_string(size) + " bytes");
}

std::vector<std::uint8_t> buildMessage(std::uint8_t code, std::span<const std::uint8_t> payload) {
  checkMessageSize(code, payload.size());
  std::vector<std::uint8_t> out(1 + payload.size());
  out[0] = code;
  if (!payload.empty()) std::memcpy(out.data() + 1, payload.data(), payload.size());
  return out;
}

}  // namespace mirelo
