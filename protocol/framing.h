// Framing: one code byte followed by the fixed-size payload of that code. No length field exists,
// so a reader that meets a code it does not know has lost the message boundary for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/codes.h"
#include "protocol/records.h"

namespace mirelo {

// One whole message. The payload view points into the reader's buffer and stays valid until the
// reader is fed or asked for the next message.
struct MessageView {
  std::uint8_t code = 0;
  std::span<const std::uint8_t> payload;
};

// Incremental reader of one TCP byte stream. Accepts any split of the stream.
class FrameReader {
 public:
  explicit FrameReader(Direction dir) : dir_(dir) {}

  // Appends received bytes.
  void feed(std::span<const std::uint8_t> data);

  // Zero-copy receive: a writable area of at least `n` bytes at the end of the buffer; after the
  // socket has filled `k` of them, commit(k).
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);

  // The next whole message, or nothing when more bytes are needed or the reader has failed.
  std::optional<MessageView> next();

  // True once a code outside this direction's table arrived; the caller closes the connection.
  bool failed() const { return failed_; }
  std::uint8_t badCode() const { return badCode_; }

  // Bytes received but not yet returned as messages.
  std::size_t buffered() const { return end_ - pos_; }
  Direction direction() const { return dir_; }

 private:
  void compact();

  Direction dir_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;  // start of the first unread byte
  std::size_t end_ = 0;  // end of the received bytes
  bool failed_ = false;
  std::uint8_t badCode_ = 0;
};

enum class DatagramStatus { Ok, Empty, UnknownCode, TooShort };

struct DatagramResult {
  DatagramStatus status = DatagramStatus::Empty;
  MessageView message;  // valid when status is Ok; the payload is the record's first N bytes
};

// One datagram: a code byte and that code's record. Bytes past the record are ignored.
DatagramResult parseDatagram(std::span<const std::uint8_t> datagram);

// Throws RecordError unless `size` is the payload size of `code` in some direction.
void checkMessageSize(std::uint8_t code, std::size_t size);

// The single 1 + N byte buffer of one message. Throws RecordError when the payload size is not
// a size of that code in any direction.
std::vector<std::uint8_t> buildMessage(std::uint8_t code, std::span<const std::uint8_t> payload = {});

template <class R>
std::vector<std::uint8_t> buildMessage(std::uint8_t code, const R& record) {
  checkMessageSize(code, R::kSize);
  std::vector<std::uint8_t> out(1 + R::kSize);
  out[0] = code;
  encodeRecord(record, out.data() + 1);
  return out;
}


}  // namespace mirelo
