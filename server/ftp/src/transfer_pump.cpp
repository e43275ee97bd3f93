// The FTP session's transfer pump (see session.h): blocks move between the file-system workers
// and the data connection, two per transfer, until the end of the file or of the upload.
#include "server/ftp/src/session.h"

#include <unistd.h>

namespace mirelo::ftp {

std::shared_ptr<Transfer> Session::newTransfer(bool send) {
  auto x = std::make_shared<Transfer>();
  x->send = send;
  return x;
}

void Session::startTransfer(std::shared_ptr<Transfer> x, std::string opening) {
  // xfer_ names the current transfer. The callbacks hold their own x and compare it with xfer_, so
  // one that arrives after the transfer ended, or after a new one began, does nothing.
  xfer_ = x;
  reply(std::move(opening));
  openData([this, x](std::error_code ec, std::optional<tcp::socket> s) {
    if (x != xfer_) return;
    if (ec || !s) return finish(x, "425 Can't open data connection.");
    x->data = std::make_unique<TcpOrTls>(std::move(*s));
    x->lastActivity = std::chrono::steady_clock::now();
    // The watch starts before the TLS handshake, so a client that connects and then stays silent
    // during the handshake is given up as well.
    watchTransfer(x);
    if (protectData_) {
      x->data->useTls(*sh_->config.tls, /*sessionTickets=*/false);
      x->data->async_handshake(asio::ssl::stream_base::server, [this, self = shared_from_this(), x](std::error_code ec) {
        if (x != xfer_) return;
        if (ec) return finish(x, "425 TLS negotiation on the data connection failed.");
        startBlocks(x);
      });
      return;
    }
    startBlocks(x);
  });
}

void Session::startBlocks(const std::shared_ptr<Transfer>& x) {
  if (x->file)  // a listing is sent from memory and needs no blocks
    for (std::size_t i = 0; i < kBlocksPerTransfer; ++i)
      x->free.push_back(Chunk{std::vector<char>(kBlock), 0});
  pump(x);
}

// Everything is sent: the TLS close alert tells the client that the data ended here and were
// not cut off. Its answer is waited for a short while only.
void Session::closeTls(const std::shared_ptr<Transfer>& x) {
  if (x->netBusy) return;
  // The shutdown counts as a network operation: with netBusy set, another pump() call can neither
  // start a second shutdown nor finish the transfer early.
  x->netBusy = true;
  auto self = shared_from_this();
  tlsTimer_.expires_after(std::chrono::seconds(5));
  tlsTimer_.async_wait([this, self, x](std::error_code ec) {
    if (ec || x != xfer_) return;
    std::error_code ignore;
    // Closing the socket makes the pending shutdown complete with an error. Its handler ignores
    // the error and still reports 226, because the data had been written before closeTls() was
    // called.
    x->data->socket().close(ignore);
  });
  x->data->async_shutdown([this, self, x](std::error_code) {
    tlsTimer_.cancel();
    if (x != xfer_) return;
    finish(x, "226 Transfer complete.");
  });
}

// A data connection on which nothing moves for kDataIdle is given up.
void Session::watchTransfer(std::shared_ptr<Transfer> x) {
  // The idle time is checked every 15 seconds, so a stalled transfer may live up to about 15
  // seconds longer than kDataIdle. lastActivity moves with completed network operations, not with
  // disk work.
  xferTimer_.expires_after(std::chrono::seconds(15));
  xferTimer_.async_wait([self = shared_from_this(), x](std::error_code ec) {
    if (ec || x != self->xfer_ || self->closed_) return;
    if (std::chrono::steady_clock::now() - x->lastActivity > kDataIdle)
      return self->finish(x, "426 Data connection timed out; transfer aborted.");
    self->watchTransfer(x);
  });
}

// Starts whatever can run now, at most one disk job and one network operation, and is called again
// as each of them completes. Blocks circulate from free to ready and back, so a slow side holds up
// the other instead of filling memory. One job per side also keeps the blocks in file order and
// the offset right.
void Session::pump(const std::shared_ptr<Transfer>& x) {
  if (x != xfer_ || x->done) return;
  auto self = shared_from_this();
  if (x->send) {
    if (!x->diskBusy && !x->eof && !x->free.empty() && x->file) {
      Chunk c = std::move(x->free.back());
      x->free.pop_back();
      x->diskBusy = true;
      char* p = c.buf.data();
      std::size_t n = c.buf.size();
      runFs(
          [fd = x->file.get(), p, n, off = x->offset, x, c = std::move(c)]() mutable {
            ssize_t r;
            do r = ::pread(fd, p, n, static_cast<off_t>(off));
            while (r < 0 && errno == EINTR);
            int e = r < 0 ? errno : 0;
            c.len = r > 0 ? static_cast<std::size_t>(r) : 0;
            return std::make_pair(e, std::move(c));
          },
          [this, x](std::pair<int, Chunk> r) {
            x->diskBusy = false;
            if (x != xfer_) return;
            if (r.first) return finish(x, "451 Read error: " + errText(r.first) + ".");
            if (r.second.len == 0) {
              x->eof = true;
              x->free.push_back(std::move(r.second));
            } else {
              x->offset += r.second.len;
              x->ready.push_back(std::move(r.second));
            }
            pump(x);
          });
    }
    if (!x->netBusy && !x->ready.empty()) {
      x->netBusy = true;
      auto buf = asio::buffer(x->ready.front().buf.data(), x->ready.front().len);
      asio::async_write(*x->data, buf, [this, self, x](std::error_code ec, std::size_t n) {
        x->netBusy = false;
        if (x != xfer_) return;
        if (ec) return finish(x, "426 Connection closed; transfer aborted.");
        x->lastActivity = std::chrono::steady_clock::now();
        x->bytes += n;
        Chunk c = std::move(x->ready.front());
        x->ready.pop_front();
        // Blocks of a file go back for the next read; the single block of a listing is dropped
        // here, as nothing would refill it.
        if (x->file) {
          c.len = 0;
          x->free.push_back(std::move(c));
        }
        pump(x);
      });
    }
    // The end of the file alone is not enough: blocks read earlier may still wait in ready or be
    // on their way, and finishing then would cut off the tail.
    if ((x->eof || !x->file) && !x->diskBusy && !x->netBusy && x->ready.empty()) {
      if (x->data->tls()) return closeTls(x);
      finish(x, "226 Transfer complete.");
    }
  } else {
    if (!x->netBusy && !x->eof && !x->free.empty()) {
      Chunk c = std::move(x->free.back());
      x->free.pop_back();
      x->netBusy = true;
      auto buf = asio::buffer(c.buf);
      asio::async_read(*x->data, buf,
                       [this, self, x, c = std::move(c)](std::error_code ec,
                                                         std::size_t n) mutable {
                         x->netBusy = false;
                         if (x != xfer_) return;
                         x->lastActivity = std::chrono::steady_clock::now();
                         // async_read fills the whole block unless the stream ends, so the last,
                         // shorter part of an upload arrives together with an error code. Its n
                         // bytes are therefore queued before the code is looked at.
                         c.len = n;
                         if (n > 0)
                           x->ready.push_back(std::move(c));
                         else
                           x->free.push_back(std::move(c));
                         if (mirelo::server::endOfStream(ec)) {
                           x->eof = true;
                         } else if (ec) {
                           x->eof = true;
                           // What arrived before the break is still written; only then does the
                           // last check below answer 426 instead of 226. This leaves a partial
                           // file that the client can resume.
                           x->broken = true;
                         }
                         pump(x);
                       });
    }
    if (!x->diskBusy && !x->ready.empty()) {
      Chunk c = std::move(x->ready.front());
      x->ready.pop_front();
      x->diskBusy = true;
      const char* p = c.buf.data();
      std::size_t n = c.len;
      runFs(
          [fd = x->file.get(), p, n, off = x->offset, x, c = std::move(c)]() mutable {
            std::size_t done = 0;
            int e = 0;
            // pwrite may take less than asked: with 10 bytes and a first write of 6, the next turn
            // writes 4 at off + 6. A result of 0 becomes EIO, as the loop would otherwise never
            // end.
            while (done < n) {
              ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(off + done));
              if (r < 0 && errno == EINTR) continue;
              if (r <= 0) {
                e = r < 0 ? errno : EIO;
                break;
              }
              done += static_cast<std::size_t>(r);
            }
            c.len = 0;
            return std::make_pair(e, std::move(c));
          },
          [this, x, n](std::pair<int, Chunk> r) {
            x->diskBusy = false;
            if (x != xfer_) return;
            if (r.first) return finish(x, "452 Write error: " + errText(r.first) + ".");
            x->offset += n;
            x->bytes += n;
            x->free.push_back(std::move(r.second));
            pump(x);
          });
    }
    if (x->eof && !x->diskBusy && !x->netBusy && x->ready.empty())
      finish(x, x->broken ? "426 Connection closed; transfer aborted." : "226 Transfer complete.");
  }
}

// Ends the transfer (finished or not) and answers on the control connection.
void Session::finish(std::shared_ptr<Transfer> x, const std::string& text) {
  if (x != xfer_) return;
  // The transfer is ended before the reply and before a deferred command runs, so that command
  // finds xfer_ empty and may start a transfer of its own. x is passed by value because
  // abortCommand() hands in xfer_ itself, which endTransfer() resets.
  endTransfer(x);
  if (x->logIt)
    log(std::string(x->send ? "sent " : "stored ") + x->path + " (" + std::to_string(x->bytes) +
        " bytes)" + (text.starts_with("226") ? "" : ", incomplete: " + text.substr(4)));
  reply(text);
  if (deferred_) {
    std::string line = std::move(*deferred_);
    // Cleared before dispatch, so a command deferred while this one runs is not wiped out
    // afterwards.
    deferred_.reset();
    dispatch(line);
  }
  maybeRead();
}

void Session::endTransfer(std::shared_ptr<Transfer> x) {
  x->done = true;
  xferTimer_.cancel();
  std::error_code ec;
  if (x->data) {
    x->data->socket().shutdown(tcp::socket::shutdown_send, ec);
    // Closing cancels the pending network operations; their handlers still run, but find xfer_
    // changed and return.
    x->data->socket().close(ec);
  }
  // A disk job may still hold the descriptor; it is closed when that job lets go.
  if (!x->diskBusy) x->file.reset();
  xfer_.reset();
  resetData();
}

}  // namespace mirelo::ftp
