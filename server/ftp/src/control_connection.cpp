// The FTP session's control connection (see session.h): replies, the line parser and the
// command table, login, the settings commands and the TLS upgrade of the control connection.
#include "server/ftp/src/session.h"

#include <cctype>

namespace mirelo::ftp {

void Session::start() {
  std::error_code ec;
  peer_ = control_.socket().remote_endpoint(ec);
  if (!ec) local_ = control_.socket().local_endpoint(ec);
  if (ec) return close();
  control_.socket().set_option(asio::socket_base::out_of_band_inline(true), ec);  // Telnet "sync" of ABOR
  who_ = plain(peer_.address()).to_string();
  reply("220 Mirelo FTP service ready.");
  maybeRead();
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ec;
  control_.socket().close(ec);
  tlsTimer_.cancel();
  if (xfer_) endTransfer(xfer_);
  resetData();
}

void Session::reply(std::string text) {
  if (closed_) return;
  if (!text.empty() && (text[0] == '4' || text[0] == '5'))
    sh_->failed(command_.empty() ? std::string_view("(none)") : std::string_view(command_),
                loggedIn_ ? std::string_view(sh_->config.user) : std::string_view(), text);
  text += "\r\n";
  outbox_.push_back(std::move(text));
  if (!writing_) doWrite();
}

void Session::doWrite() {
  writing_ = true;
  asio::async_write(control_, asio::buffer(outbox_.front()),
                    [self = shared_from_this()](std::error_code ec, std::size_t) {
                      self->outbox_.pop_front();
                      if (ec) {
                        self->writing_ = false;
                        return self->close();
                      }
                      if (!self->outbox_.empty()) return self->doWrite();
                      self->writing_ = false;
                      if (self->quitting_) return self->close();
                      if (self->startTls_) return self->handshakeControl();
                      self->maybeRead();
                    });
}

Session::Take Session::takeLine(std::string& line) {
  for (;;) {
    auto pos = inbuf_.find('\n');
    if (pos == std::string::npos) {
      if (inbuf_.size() > kMaxLine) {
        inbuf_.clear();
        if (!discarding_) {
          discarding_ = true;
          return Take::TooLong;
        }
      }
      return Take::None;
    }
    if (discarding_) {  // the tail of a line already refused
      inbuf_.erase(0, pos + 1);
      discarding_ = false;
      continue;
    }
    if (pos > kMaxLine) {
      inbuf_.erase(0, pos + 1);
      return Take::TooLong;
    }
    line.clear();
    // Drop Telnet commands (IAC x); IAC IAC stands for one 0xFF byte.
    for (std::size_t i = 0; i < pos; ++i) {
      unsigned char c = static_cast<unsigned char>(inbuf_[i]);
      if (c == 0xFF) {
        if (i + 1 < pos && static_cast<unsigned char>(inbuf_[i + 1]) == 0xFF) line += '\xFF';
        ++i;
        continue;
      }
      line += static_cast<char>(c);
    }
    inbuf_.erase(0, pos + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Take::Line;
  }
}

// Commands are handled one at a time: the next line is taken only when the previous command
// has finished and its reply has been written. A client that floods us therefore waits on its
// own unread replies and memory stays bounded.
void Session::maybeRead() {
  while (!closed_ && !quitting_ && !reading_ && !busy_ && !writing_ && !deferred_) {
    std::string line;
    switch (takeLine(line)) {
      case Take::Line:
        dispatch(line);
        continue;
      case Take::TooLong:
        reply("500 Command line too long.");
        continue;
      case Take::None:
        break;
    }
    startRead();
    return;
  }
}

void Session::startRead() {
  reading_ = true;
  control_.async_read_some(asio::buffer(readBuf_),
                           [self = shared_from_this()](std::error_code ec, std::size_t n) {
                             self->reading_ = false;
                             if (ec) {
                               // A client may hang up right after sending a file: the upload
                               // still runs to the end of its data connection.
                               if (self->xfer_ && !self->xfer_->send) return;
                               return self->close();
                             }
                             self->inbuf_.append(self->readBuf_.data(), n);
                             self->maybeRead();
                           });
}

void Session::dispatch(const std::string& line) {
  auto sp = line.find(' ');
  std::string cmd = upper(line.substr(0, sp));
  std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);

  if (xfer_) {  // during a transfer only ABOR is acted on; anything else waits for its end
    if (cmd == "ABOR") return abortCommand();
    deferred_ = line;
    return;
  }
  command_ = cmd.substr(0, 16);
  if (line.empty()) return reply("500 Empty command.");
  // Names with NUL or CR cannot be file names here, and would garble our replies and the log.
  if (line.find_first_of(std::string_view("\0\r", 2)) != std::string::npos)
    return reply("501 Syntax error in parameters or arguments.");
  if (cmd != "RNTO" && cmd != "RNFR") renameFrom_.reset();

  static const Command kCommands[] = {
      {"USER", false, &Session::cmdUser}, {"PASS", false, &Session::cmdPass},
      {"QUIT", false, &Session::cmdQuit}, {"NOOP", false, &Session::cmdNoop},
      {"SYST", false, &Session::cmdSyst}, {"FEAT", false, &Session::cmdFeat},
      {"HELP", false, &Session::cmdHelp}, {"OPTS", false, &Session::cmdOpts},
      {"TYPE", true, &Session::cmdType},  {"MODE", true, &Session::cmdMode},
      {"STRU", true, &Session::cmdStru},  {"ALLO", true, &Session::cmdAllo},
      {"PWD", true, &Session::cmdPwd},    {"XPWD", true, &Session::cmdPwd},
      {"CWD", true, &Session::cmdCwd},    {"XCWD", true, &Session::cmdCwd},
      {"CDUP", true, &Session::cmdCdup},  {"XCUP", true, &Session::cmdCdup},
      {"PASV", true, &Session::cmdPasv},  {"EPSV", true, &Session::cmdEpsv},
      {"PORT", true, &Session::cmdPort},  {"EPRT", true, &Session::cmdEprt},
      {"LIST", true, &Session::cmdList},  {"NLST", true, &Session::cmdNlst},
      {"RETR", true, &Session::cmdRetr},  {"STOR", true, &Session::cmdStor},
      {"APPE", true, &Session::cmdAppe},  {"REST", true, &Session::cmdRest},
      {"SIZE", true, &Session::cmdSize},  {"MDTM", true, &Session::cmdMdtm},
      {"DELE", true, &Session::cmdDele},  {"RMD", true, &Session::cmdRmd},
      {"XRMD", true, &Session::cmdRmd},   {"MKD", true, &Session::cmdMkd},
      {"XMKD", true, &Session::cmdMkd},   {"RNFR", true, &Session::cmdRnfr},
      {"RNTO", true, &Session::cmdRnto},  {"XCRC", true, &Session::cmdXcrc},
      {"ABOR", true, &Session::cmdAbor},  {"AUTH", false, &Session::cmdAuth},
      {"PBSZ", false, &Session::cmdPbsz}, {"PROT", false, &Session::cmdProt},
  };
  for (const auto& c : kCommands) {
    if (cmd != c.name) continue;
    if (c.needsLogin && !loggedIn_) return reply("530 Please login with USER and PASS.");
    return (this->*c.fn)(arg);
  }
  reply("502 Command not implemented.");
}

// Resolves a path argument; answers 550 and returns nothing when it leaves the home folder.
std::optional<std::string> Session::resolve(const std::string& arg) {
  auto p = resolvePath(cwd_, arg);
  if (!p) reply("550 Permission denied: outside the home folder.");
  return p;
}

// Names in the log come from the client: control characters must not forge lines.
void Session::log(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  sh_->log("ftp " + who_ + ": " + text);
}

void Session::cmdUser(const std::string& arg) {
  if (loggedIn_) return reply("530 Can't change to another user.");
  if (arg.empty()) return reply("501 User name expected.");
  user_ = arg;
  reply("331 Password required.");
}

void Session::cmdPass(const std::string& arg) {
  if (loggedIn_) return reply("230 Already logged in.");
  if (!user_) return reply("503 Login with USER first.");
  std::string user = std::move(*user_);
  user_.reset();
  const std::string lower = [&] {
    std::string l = user;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  }();
  bool anonymous = lower == "anonymous" || lower == "ftp";
  bool ok = !anonymous && !sh_->config.user.empty() && user == sh_->config.user &&
            constantTimeEqual(arg, sh_->config.password);
  if (!ok) {
    log("login refused for user \"" + user + "\"");
    return reply("530 Login incorrect.");
  }
  loggedIn_ = true;
  cwd_ = "/";
  log("logged in as \"" + user + "\"" + (control_.tls() ? " over TLS" : ""));
  reply("230 User logged in.");
}

void Session::cmdQuit(const std::string&) {
  reply("221 Goodbye.");
  quitting_ = true;
}

void Session::cmdNoop(const std::string&) { reply("200 NOOP ok."); }

void Session::cmdSyst(const std::string&) { reply("215 UNIX Type: L8"); }

void Session::cmdHelp(const std::string&) { reply("214 Help is not implemented"); }

void Session::cmdFeat(const std::string&) {
  reply(std::string("211-Features:\r\n") + (sh_->config.tls ? " AUTH TLS\r\n PBSZ\r\n PROT\r\n" : "") +
        " EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n XCRC\r\n211 End");
}

void Session::cmdAuth(const std::string& arg) {
  std::string a = upper(arg);
  if (a != "TLS" && a != "TLS-C" && a != "SSL") return reply("504 AUTH " + arg + " not supported.");
  if (!sh_->config.tls) return reply("431 TLS is not configured on this server.");
  if (control_.tls()) return reply("503 TLS is already on.");
  if (loggedIn_ || user_) return reply("503 AUTH must come before USER.");
  reply("234 AUTH TLS successful.");
  startTls_ = true;  // once the reply is out
}

// The reply to AUTH has gone out in clear; everything after it is TLS. Bytes the client sent
// behind the AUTH line, before the handshake, are dropped: they were not protected.
void Session::handshakeControl() {
  startTls_ = false;
  busy_ = true;
  inbuf_.clear();
  discarding_ = false;
  control_.useTls(*sh_->config.tls);
  control_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](std::error_code ec) {
    if (self->closed_) return;
    self->busy_ = false;
    if (ec) {
      self->log("TLS handshake failed: " + ec.message());
      return self->close();
    }
    self->maybeRead();
  });
}

void Session::cmdPbsz(const std::string& arg) {
  if (!control_.tls()) return reply("503 PBSZ needs AUTH TLS first.");
  if (arg.empty()) return reply("501 PBSZ needs a size.");
  reply("200 PBSZ=0");
}

void Session::cmdProt(const std::string& arg) {
  std::string a = upper(arg);
  if (!control_.tls()) return reply("503 PROT needs AUTH TLS first.");
  if (a == "P") {
    protectData_ = true;
    return reply("200 Protection level set to Private.");
  }
  if (a == "C") {
    protectData_ = false;
    return reply("200 Protection level set to Clear.");
  }
  if (a == "S" || a == "E") return reply("536 Only levels C and P are supported.");
  reply("504 Unrecognised PROT level.");
}

void Session::cmdOpts(const std::string& arg) {
  std::string a = upper(arg);
  if (a == "UTF8 ON" || a == "UTF8") return reply("200 Always in UTF8 mode.");
  reply("501 Option not understood.");
}

// Data are always sent as stored: ASCII mode is accepted but does not rewrite line ends.
void Session::cmdType(const std::string& arg) {
  std::string a = upper(arg);
  if (a == "I" || a == "L 8" || a == "L8") return reply("200 Switching to Binary mode.");
  if (a == "A" || a == "A N") return reply("200 Switching to ASCII mode.");
  if (a == "E" || a == "A T" || a == "A C" || a == "E N") return reply("504 Type not supported.");
  reply("501 Unrecognised TYPE.");
}

void Session::cmdMode(const std::string& arg) {
  std::string a = upper(arg);
  if (a == "S") return reply("200 Mode set to S.");
  if (a == "B" || a == "C") return reply("504 Only stream mode is supported.");
  reply("501 Unrecognised MODE.");
}

void Session::cmdStru(const std::string& arg) {
  std::string a = upper(arg);
  if (a == "F") return reply("200 Structure set to F.");
  if (a == "R" || a == "P") return reply("504 Only file structure is supported.");
  reply("501 Unrecognised STRU.");
}

void Session::cmdAllo(const std::string&) { reply("202 ALLO not needed."); }

}  // namespace mirelo::ftp
