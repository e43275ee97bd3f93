// Framing and record coding speed. Run: build/bin/protocol_bench
#include <benchmark/benchmark.h>

#include <random>

#include "protocol/des_str.h"
#include "protocol/framing.h"

using namespace mirelo;

namespace {

// A client stream of mixed messages: chat, heartbeats, relayed signalling, work queries.
std::vector<std::uint8_t> mixedStream(std::size_t bytes) {
  const std::uint8_t codes[] = {cmdChatMessage, cmdHeartbeat, cmdUserState, cmdFileData,
                                cmdAudioData,   cmdTyping,    cmdWorkQuery, cmdMessageStored};
  std::mt19937 rng(1);
  std::vector<std::uint8_t> s;
  // The stream ends on a message boundary, so it can run past `bytes` by up to one message.
  while (s.size() < bytes) {
    std::uint8_t c = codes[rng() % std::size(codes)];
    s.push_back(c);
    // Dereferencing the size needs every entry of `codes` to be in the client-to-server table. One
    // random byte fills the whole payload, as framing looks only at the code.
    s.resize(s.size() + *payloadSize(Direction::ClientToServer, c), static_cast<std::uint8_t>(rng()));
  }
  return s;
}

void BM_FrameReader(benchmark::State& state) {
  auto stream = mixedStream(4 << 20);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t messages = 0;
  for (auto _ : state) {
    // A new reader for each pass, so the growth of its buffer is part of the measured time.
    FrameReader r(Direction::ClientToServer);
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      r.feed({stream.data() + pos, std::min(chunk, stream.size() - pos)});
      // Drained before the next feed, which would invalidate the payload views.
      while (auto m = r.next()) {
        benchmark::DoNotOptimize(m->payload.data());
        ++messages;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  // `messages` already adds up over all iterations, unlike the stream size above.
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
}
BENCHMARK(BM_FrameReader)->Arg(1460)->Arg(16384);

TChatMessage sampleChat(bool chinese) {
  TChatMessage m;
  m.ReceiverID = 2;
  m.SenderID = 1;
  m.Stamp = 123456;
  m.FontName = chinese ? "宋体" : "Tahoma";
  m.FontSize = 9;
  // 180 characters are padded to 184 cipher bytes, within the field's 370.
  m.Text = DesEncryptString(std::string(180, 'x'), ChatKey);
  m.RoomCount = 2;
  m.Room[0] = 1;
  m.Room[1] = 2;
  return m;
}

// The buffer is allocated once, outside the loop, so only the encoding is timed; argument 1
// selects the Chinese font name, which has to be converted to GBK.
void BM_EncodeChat(benchmark::State& state) {
  TChatMessage m = sampleChat(state.range(0) != 0);
  std::vector<std::uint8_t> buf(TChatMessage::kSize);
  for (auto _ : state) {
    encodeRecord(m, buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_EncodeChat)->Arg(0)->Arg(1);

void BM_DecodeChat(benchmark::State& state) {
  auto img = encode(sampleChat(state.range(0) != 0));
  for (auto _ : state) {
    TChatMessage m = decode<TChatMessage>(img);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeChat)->Arg(0)->Arg(1);

// Unlike BM_EncodeChat, each iteration also pays for the size check and a new 505-byte buffer.
void BM_BuildChatMessage(benchmark::State& state) {
  TChatMessage m = sampleChat(false);
  for (auto _ : state) {
    auto buf = buildMessage(cmdChatMessage, m);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_BuildChatMessage);

}  // namespace

BENCHMARK_MAIN();
