// mirelo-bench's simulated client (see client.h).
#include "bench/mirelo_bench/client.h"

#include "protocol/codes.h"
#include "protocol/records.h"

namespace mirelo::bench {

// GCC 12 takes asio's move of a socket that is not open yet (its reactor data is set only when it
// opens) for a read of an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
Client::Client(asio::io_context& io, int k) : stream(asio::ip::tcp::socket(io)), index(k), code("user" + std::to_string(k + 1)) {}
#pragma GCC diagnostic pop

// The buffers given to async_write must stay in place until it completes, so a batch moves to
// inflight and new messages gather in outq. Three messages sent during a write go out together in
// the next one.
void Client::flush() {
  if (writing || outq.empty() || closed) return;
  writing = true;
  inflight.swap(outq);
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(inflight.size());
  for (auto& b : inflight) bufs.emplace_back(b.data(), b.size());
  asio::async_write(stream, bufs, [this](std::error_code ec, std::size_t) {
    writing = false;
    // Must come before flush(): its swap would otherwise put the messages just sent back into
    // outq.
    inflight.clear();
    if (ec) {
      fail("write: " + ec.message());
      return;
    }
    flush();
  });
}

// A refused login may already have set failText, and that reason stays. Errors after close(), such
// as aborted operations, are ignored.
void Client::fail(const std::string& why) {
  if (closed) return;
  if (failText.empty()) failText = why;
  close();
}

void Client::close() {
  if (closed) return;
  closed = true;
  std::error_code ec;
  sock.close(ec);
}

void Client::read() {
  auto area = reader.prepare(16384);
  stream.async_read_some(asio::buffer(area.data(), area.size()), [this](std::error_code ec, std::size_t n) {
    if (ec) {
      if (!closed) fail(server::endOfStream(ec) ? "closed by the server" : "read: " + ec.message());
      return;
    }
    reader.commit(n);
    while (auto m = reader.next()) handle(m->code, m->payload);
    // Tested after the loop, so messages next() still delivered are handled first.
    if (reader.failed()) {
      fail("unknown code " + std::to_string(reader.badCode()));
      return;
    }
    // A handler may have closed the client, and then no new read starts.
    if (!closed) read();
  });
}

void Client::handle(std::uint8_t c, std::span<const std::uint8_t> p) {
  switch (c) {
    case cmdLoginResult:
      if (!p.empty() && p[1] == 0 && !dirDone) {
        loginFailed = true;
        auto r = decode<TLoginResult>(p);
        failText = "login refused: " + r.Message;
      }
      break;
    case cmdUserItem:
      if (collectDirectory && directory) {
        auto item = decode<TEmployeeListItem>(p);
        (*directory)[item.Employee.UserCode] = item.Employee.UserID;
      }
      ++accountsSeen;
      // The item whose two leading integers are equal, such as 500 and 500, ends the directory.
      if (peekInt32(p, 0) == peekInt32(p, 4) && !dirDone) {
        dirDone = true;
        dirAt = Clock::now();
        if (directory && userId == 0) {
          auto it = directory->find(code);
          if (it != directory->end()) learnId(it->second);
        }
      }
      break;
    case cmdUserState:
      ++stateSeen;
      // States that arrive before the directory ends are counted but do not confirm the client's
      // own presence.
      if (dirDone && !ownState) {
        if (userId != 0) {
          if (peekInt32(p, 0) == userId) ownState = true;
        } else if (earlyStates.size() < 4096) {
          earlyStates.push_back(peekInt32(p, 0));  // judged once the own ID is known
        }
      }
      break;
    case cmdHeartbeat:
      if (!beats.empty()) beats.pop_front();
      break;
    default:
      break;
  }
  // Comes last, so the scenario sees flags and beats already updated by this message.
  if (onMessage) onMessage(*this, c, p);
}

}  // namespace mirelo::bench
