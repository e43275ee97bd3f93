// Feeds arbitrary bytes, cut at arbitrary places, to the frame readers and the datagram parser.
#include <cstdint>
#include <cstdlib>

#include "protocol/framing.h"

using namespace mirelo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the direction and the cut width; the rest is the stream.
  const Direction dir = static_cast<Direction>(data[0] % 3);
  const std::size_t step = 1 + data[0] / 3;
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  if (dir == Direction::Udp) {
    auto r = parseDatagram(stream);
    if (r.status == DatagramStatus::Ok) {
      if (r.message.payload.size() != *payloadSize(Direction::Udp, r.message.code)) std::abort();
    }
    return 0;
  }

  FrameReader reader(dir);
  std::size_t consumed = 0;
  for (std::size_t pos = 0; pos < stream.size(); pos += step) {
    reader.feed(stream.subspan(pos, std::min(step, stream.size() - pos)));
    while (auto m = reader.next()) {
      // Each message is exactly the table's size and follows the previous one in the stream.
      if (m->payload.size() != *payloadSize(dir, m->code)) std::abort();
      if (stream[consumed] != m->code) std::abort();
      consumed += 1 + m->payload.size();
    }
    if (reader.failed()) break;
  }
  if (!reader.failed() && consumed + reader.buffered() != stream.size()) std::abort();
  return 0;
}
