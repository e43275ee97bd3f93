// The FTP file-system commands (see session.h): the current folder, file sizes and times,
// deletion, folders, renaming, and XCRC checksums computed in slices on the workers.
#include "server/ftp/src/session.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>

namespace mirelo::ftp {

void Session::cmdPwd(const std::string&) {
  reply("257 \"" + quotePath(cwd_) + "\" is the current directory.");
}

// The check runs on a worker and cwd_ changes only in the completion, so a missing folder or a
// plain file leaves the session where it was.
void Session::changeDir(const std::string& arg) {
  auto p = resolve(arg);
  if (!p) return;
  fsCommand(
      [home = home(), path = *p] {
        struct stat st {};
        int e = home.stat(path, st);
        if (!e && !S_ISDIR(st.st_mode)) e = ENOTDIR;
        return e;
      },
      [this, path = *p](int e) {
        if (e) return reply("550 " + path + ": " + errText(e) + ".");
        cwd_ = path;
        reply("250 Directory changed to " + path + ".");
      });
}

bool Session::isParentRef(const std::string& a) { return a == ".." || a == "../" || a == "..\\"; }

void Session::cmdCwd(const std::string& arg) {
  if (arg.empty()) return reply("501 Directory name expected.");
  // "../" at the top stays at the top; any other path that climbs out is refused.
  if (isParentRef(arg) && cwd_ == "/") return reply("250 Directory changed to /.");
  changeDir(arg);
}

void Session::cmdCdup(const std::string&) { cmdCwd(".."); }

// Two error codes are reported as a plain refusal instead of by their system text.
std::string Session::fsError(int e) {
  if (e == EXDEV || e == ELOOP) return "Permission denied";
  if (e == ETXTBSY) return "File is in use";
  return errText(e);
}

// Serves SIZE and MDTM, which differ only in the field they print. Anything but a regular file is
// refused with EISDIR, devices and pipes included.
void Session::statCommand(const std::string& arg, bool mtime) {
  if (arg.empty()) return reply("501 File name expected.");
  auto p = resolve(arg);
  if (!p) return;
  fsCommand(
      [home = home(), path = *p] {
        std::pair<int, struct stat> r{};
        r.first = home.stat(path, r.second);
        if (!r.first && !S_ISREG(r.second.st_mode)) r.first = EISDIR;
        return r;
      },
      [this, path = *p, mtime](std::pair<int, struct stat> r) {
        if (r.first) return reply("550 " + path + ": " + fsError(r.first) + ".");
        if (!mtime) return reply("213 " + std::to_string(r.second.st_size));
        struct tm tm {};
        // The time is given in UTC. tm_year counts from 1900 and tm_mon from 0, so 5 March 2024,
        // 07:08:09 is held as 124 and 2 and printed as 20240305070809.
        gmtime_r(&r.second.st_mtime, &tm);
        char text[64];
        std::snprintf(text, sizeof text, "213 %04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        reply(text);
      });
}

void Session::cmdSize(const std::string& arg) { statCommand(arg, false); }

void Session::cmdMdtm(const std::string& arg) { statCommand(arg, true); }

template <class Op>
void Session::changeCommand(const std::string& arg, Op op, std::string okText, const char* what) {
  if (arg.empty()) return reply("501 Path expected.");
  auto p = resolve(arg);
  if (!p) return;
  fsCommand([home = home(), path = *p, op] { return op(home, path); },
            [this, path = *p, okText, what](int e) {
              if (e) return reply("550 " + path + ": " + fsError(e) + ".");
              log(std::string(what) + " " + path);
              reply(okText.empty() ? "257 \"" + quotePath(path) + "\" created." : okText);
            });
}

void Session::cmdDele(const std::string& arg) {
  changeCommand(
      arg, [](const HomeDir& h, const std::string& p) { return h.removeFile(p); },
      "250 File deleted.", "deleted");
}

void Session::cmdRmd(const std::string& arg) {
  changeCommand(
      arg,
      [](const HomeDir& h, const std::string& p) { return p == "/" ? EBUSY : h.removeDir(p); },
      "250 Directory removed.", "removed directory");
}

void Session::cmdMkd(const std::string& arg) {
  changeCommand(
      arg, [](const HomeDir& h, const std::string& p) { return h.makeDir(p); }, "",
      "created directory");
}

// The old name is forgotten first and stored again only once the path is known to exist, so a
// failed RNFR never leaves an earlier name for RNTO to use.
void Session::cmdRnfr(const std::string& arg) {
  renameFrom_.reset();
  if (arg.empty()) return reply("501 Path expected.");
  auto p = resolve(arg);
  if (!p) return;
  if (*p == "/") return reply("550 /: Permission denied.");
  fsCommand([home = home(), path = *p] { return home.exists(path); },
            [this, path = *p](int e) {
              if (e) return reply("550 " + path + ": " + fsError(e) + ".");
              renameFrom_ = path;
              reply("350 Ready for RNTO.");
            });
}

void Session::cmdRnto(const std::string& arg) {
  auto from = std::move(renameFrom_);
  // A moved-from optional still holds a value, hence the reset. The name serves one RNTO: after a
  // failed one the client must send RNFR again.
  renameFrom_.reset();
  if (!from) return reply("503 RNFR required first.");
  if (arg.empty()) return reply("501 Path expected.");
  auto p = resolve(arg);
  if (!p) return;
  if (*p == "/") return reply("550 /: Permission denied.");
  fsCommand([home = home(), from = *from, to = *p] { return home.rename(from, to); },
            [this, from = *from, to = *p](int e) {
              if (e) return reply("550 Rename failed: " + fsError(e) + ".");
              log("renamed " + from + " to " + to);
              reply("250 Rename successful.");
            });
}

void Session::cmdXcrc(const std::string& arg) {
  // Calls resolvePath() directly because resolve() would send its own 550, while XCRC answers
  // failures with one fixed text.
  auto p = arg.empty() ? std::nullopt : resolvePath(cwd_, arg);
  if (!p) return reply("500 file error");
  auto st = std::make_shared<CrcState>();
  st->crc = crc32(0L, Z_NULL, 0);
  // Stays set across all slices, so maybeRead() takes no further command until the checksum is
  // answered.
  busy_ = true;
  crcStep(st, *p);
}

// Checksums one slice per worker job and then queues itself again, so a large file does not hold a
// worker from start to end. The descriptor, offset and running CRC live in st; the jobs follow one
// another, so st needs no lock.
void Session::crcStep(std::shared_ptr<CrcState> st, std::string path) {
  runFs(
      [home = home(), st, path] {
        if (!st->fd) {
          // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the fstat() check
          // then rejects it.
          st->err = home.openFile(path, O_RDONLY | O_NONBLOCK, 0, st->fd);
          struct stat sb {};
          if (!st->err && ::fstat(st->fd.get(), &sb) != 0) st->err = errno;
          if (!st->err && !S_ISREG(sb.st_mode)) st->err = EISDIR;
          if (st->err) return 0;
        }
        std::vector<char> buf(kBlock);
        std::uint64_t end = st->offset + kCrcSlice;
        // Tested between blocks only, so a slice can run past end by part of a block. The next one
        // continues from the offset actually reached.
        while (st->offset < end) {
          ssize_t r = ::pread(st->fd.get(), buf.data(), buf.size(), static_cast<off_t>(st->offset));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) {
            st->err = errno;
            return 0;
          }
          // End of file is the only way to finish. An empty file gets here on its first read with
          // the CRC still at its start value, and is answered "213 00000000".
          if (r == 0) {
            st->done = true;
            return 0;
          }
          st->crc = crc32_z(st->crc, reinterpret_cast<const Bytef*>(buf.data()),
                            static_cast<std::size_t>(r));
          st->offset += static_cast<std::uint64_t>(r);
        }
        return 0;
      },
      [this, st, path](int) {
        if (!st->err && !st->done) return crcStep(st, path);
        // Has to be cleared here, or the read loop would stay blocked even after the reply has
        // been written.
        busy_ = false;
        if (st->err) {
          reply("500 file error");
        } else {
          char text[16];
          std::snprintf(text, sizeof text, "213 %08lX", st->crc & 0xFFFFFFFFul);
          reply(text);
        }
        maybeRead();
      });
}

}  // namespace mirelo::ftp
