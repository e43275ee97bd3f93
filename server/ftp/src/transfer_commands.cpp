// The FTP commands that move data (see session.h): RETR, STOR, APPE and REST open the file and
// start a transfer, LIST and NLST send a listing, ABOR ends the running transfer.
#include "server/ftp/src/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mirelo::ftp {

void Session::abortCommand() {
  if (xfer_) {
    // The interrupted transfer gets its own 426 through finish() ahead of the 226 that answers
    // ABOR itself.
    finish(xfer_, "426 Transfer aborted.");
    return reply("226 ABOR successful.");
  }
  resetData();
  reply("225 No transfer to abort.");
}

void Session::cmdAbor(const std::string&) { abortCommand(); }

void Session::cmdRest(const std::string& arg) {
  auto v = parseNumber(arg);
  // Offsets are later cast to the signed off_t for pread, pwrite and ftruncate, so a value above
  // INT64_MAX would turn negative there.
  if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return reply("501 Bad restart offset.");
  rest_ = *v;
  reply("350 Restarting at " + std::to_string(*v) + ". Send STOR or RETR.");
}

// Retrieve: others may read the file at the same time, nobody may write it.
void Session::cmdRetr(const std::string& arg) {
  if (arg.empty()) return reply("501 File name expected.");
  auto p = resolve(arg);
  if (!p || !haveDataMode()) return;
  // A restart offset serves one transfer. It is taken and cleared before the file is opened, so a
  // failed open uses it up too, while a refusal on the lines above leaves it in place.
  std::uint64_t rest = std::exchange(rest_, 0);
  fsCommand(
      [home = home(), path = *p] {
        OpenResult r;
        // O_NONBLOCK keeps the open of a FIFO without a writer from hanging the worker; the
        // S_ISREG check below then turns such a file away.
        r.err = home.openFile(path, O_RDONLY | O_NONBLOCK, 0, r.fd);
        struct stat st {};
        if (!r.err && ::fstat(r.fd.get(), &st) != 0) r.err = errno;
        if (!r.err && !S_ISREG(st.st_mode)) r.err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        // The lock belongs to the open descriptor and lasts until that is closed at the end of the
        // transfer. A file held by store() fails here at once, as LOCK_NB does not wait, and is
        // answered with 550.
        if (!r.err && ::flock(r.fd.get(), LOCK_SH | LOCK_NB) != 0)
          r.err = errno == EWOULDBLOCK ? ETXTBSY : errno;
        r.size = static_cast<std::uint64_t>(st.st_size);
        return r;
      },
      [this, path = *p, rest](OpenResult r) {
        if (r.err) return reply("550 " + path + ": " + fsError(r.err) + ".");
        auto x = newTransfer(true);
        x->file = std::move(r.fd);
        x->path = path;
        // An offset at or past the end is accepted: the first read returns 0 bytes and the
        // transfer completes empty. The size in the 150 line is that of the whole file, whatever
        // the offset.
        x->offset = rest;
        startTransfer(x, "150 Opening BINARY mode data connection for " + path + " (" +
                             std::to_string(r.size) + " bytes).");
      });
}

// Store: a new file replaces the old one; APPE continues an existing file at its end, and
// REST n + STOR continues at n. The writer holds the file exclusively while it writes.
void Session::store(const std::string& arg, bool append) {
  if (arg.empty()) return reply("501 File name expected.");
  auto p = resolve(arg);
  if (!p || !haveDataMode()) return;
  std::uint64_t rest = std::exchange(rest_, 0);
  fsCommand(
      [home = home(), path = *p, append, rest] {
        OpenResult r;
        // There is no O_TRUNC here on purpose of order: the file may be cut only once the
        // exclusive lock is held, or a refused STOR would empty a file that someone is reading.
        r.err = home.openFile(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0666, r.fd);
        struct stat st {};
        if (!r.err && ::fstat(r.fd.get(), &st) != 0) r.err = errno;
        if (!r.err && !S_ISREG(st.st_mode)) r.err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        if (!r.err && ::flock(r.fd.get(), LOCK_EX | LOCK_NB) != 0)
          r.err = errno == EWOULDBLOCK ? ETXTBSY : errno;
        if (r.err) return r;
        auto size = static_cast<std::uint64_t>(st.st_size);
        // With a file of 100 bytes, APPE starts at 100 and ignores any REST. REST 40 with STOR
        // cuts the file to 40 and writes from there, plain STOR cuts it to 0, and REST 150 is
        // refused, since it would leave a gap.
        if (append) {
          r.size = size;
        } else if (rest > size) {
          r.err = ERANGE;
        } else {
          if (::ftruncate(r.fd.get(), static_cast<off_t>(rest)) != 0) r.err = errno;
          r.size = rest;
        }
        return r;
      },
      [this, path = *p, append](OpenResult r) {
        if (r.err == ERANGE) return reply("554 Restart offset beyond the end of the file.");
        if (r.err) return reply("550 " + path + ": " + fsError(r.err) + ".");
        auto x = newTransfer(false);
        x->file = std::move(r.fd);
        x->path = path;
        x->offset = r.size;
        x->logIt = true;
        startTransfer(x, std::string("150 Ok to send data") +
                             (append || r.size ? " (continuing at " + std::to_string(r.size) + ")"
                                               : "") +
                             ".");
      });
}

void Session::cmdStor(const std::string& arg) { store(arg, false); }

void Session::cmdAppe(const std::string& arg) { store(arg, true); }

// Strips "ls"-style options ("-la", "-a dir") that clients put in front of the path.
std::string Session::listArgument(std::string arg) {
  // Options are dropped word by word: "-a -l dir" becomes "dir", and "-la" alone becomes empty,
  // which lists the current directory.
  while (arg.starts_with("-")) {
    auto sp = arg.find(' ');
    arg = sp == std::string::npos ? std::string() : arg.substr(sp + 1);
  }
  return arg;
}

void Session::list(const std::string& rawArg, bool namesOnly) {
  auto p = resolve(listArgument(rawArg));
  if (!p || !haveDataMode()) return;
  fsCommand(
      [home = home(), path = *p, namesOnly] {
        std::pair<int, std::string> r;
        r.first = home.list(path, namesOnly, r.second);
        return r;
      },
      [this, path = *p](std::pair<int, std::string> r) {
        if (r.first) return reply("550 " + path + ": " + fsError(r.first) + ".");
        auto x = newTransfer(true);
        x->path = path;
        // A listing has no file to read, so it is at its end from the start and travels as one
        // block. An empty listing queues nothing, and the pump then finishes at once.
        x->eof = true;
        if (!r.second.empty()) {
          Chunk c;
          c.len = r.second.size();
          c.buf.assign(r.second.begin(), r.second.end());
          x->ready.push_back(std::move(c));
        }
        startTransfer(x, "150 Here comes the directory listing.");
      });
}

void Session::cmdList(const std::string& arg) { list(arg, false); }

void Session::cmdNlst(const std::string& arg) { list(arg, true); }

}  // namespace mirelo::ftp
