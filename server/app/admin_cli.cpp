#include "server/app/admin_cli.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "server/admin/control.h"
#include "server/core/config.h"
#include "server/core/db.h"
#include "server/core/ini.h"
#include "server/core/log.h"
#include "server/ldap/sync.h"
#include "server/org/store.h"

namespace mirelo::server {

namespace {

enum Exit { kOk = 0, kRefused = 1, kUsage = 2, kFailed = 3, kNotRunning = 4 };

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct NotRunning : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Command {
  const char* object;
  const char* verb;
  const char* args;
  const char* help;
};

const Command kCommands[] = {
    {"dept", "list", "", "list the departments as a tree"},
    {"dept", "add", "NAME [--parent DEPT]", "create a department (at the top, or under DEPT)"},
    {"dept", "rename", "DEPT NAME", "rename a department"},
    {"dept", "move", "DEPT PARENT", "put a department under PARENT (0: at the top)"},
    {"dept", "delete", "DEPT --yes", "delete a department with its sub-departments, accounts and their plans"},
    {"account", "list", "[--dept DEPT]", "list the accounts (of one department)"},
    {"account", "add", "LOGIN --dept DEPT [--name NAME] [--job JOB] [--level LEVEL] [--send ID] [--board 0|1]",
     "create an account; the password is asked for (or read from standard input)"},
    {"account", "set", "LOGIN [--name NAME] [--job JOB] [--level LEVEL] [--send ID] [--board 0|1]",
     "change an account's name, job, level and permissions"},
    {"account", "rename", "LOGIN NAME", "change an account's display name"},
    {"account", "move", "LOGIN DEPT", "move an account to another department"},
    {"account", "passwd", "LOGIN", "set an account's password (asked for, or read from standard input)"},
    {"account", "delete", "LOGIN", "delete an account and its plans"},
    {"job", "list", "", "list the job titles"},
    {"job", "add", "NAME", "add a job title"},
    {"job", "rename", "JOB NAME", "rename a job title"},
    {"job", "delete", "JOB", "delete a job title no account uses"},
    {"level", "list", "", "list the work-arrangement permission levels"},
    {"level", "add", "NAME", "add a level"},
    {"level", "rename", "LEVEL NAME", "rename a level"},
    {"level", "delete", "LEVEL", "delete a level no account uses"},
    {"online", "", "", "list the accounts online on the running server"},
    {"stats", "", "", "show the running server's live connections, sessions, logins and timers, its memory, files and threads"},
    {"apply", "", "", "restart the running server (stop and start) so that clients get the changes"},
    {"ldap", "sync", "[--dry-run]",
     "mirror departments and accounts from the company directory ([LDAP] in Server.ini) and print the "
     "changes; --dry-run only prints them"},
};

void printHelp(std::ostream& out, const std::string& object, const std::string& verb) {
  out << "usage: mirelo-server [--dir DIR] admin [--json] COMMAND\n"
         "DEPT, JOB and LEVEL are a number (the ID) or a name. Exit codes: 0 done, 1 refused,\n"
         "2 bad command line, 3 database error, 4 no server running.\n\n";
  for (const auto& c : kCommands) {
    if (!object.empty() && object != c.object) continue;
    if (!verb.empty() && verb != c.verb) continue;
    std::string line = std::string(c.object) + (*c.verb ? std::string(" ") + c.verb : "");
    if (*c.args) line += std::string(" ") + c.args;
    out << "  " << line << "\n      " << c.help << "\n";
  }
}

std::string jsonText(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

bool isNumber(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 10;
}

// The command line after "admin": positionals and --options (with their values).
struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> opt;
  bool json = false, help = false;

  std::optional<std::string> get(const std::string& k) const {
    auto it = opt.find(k);
    return it == opt.end() ? std::nullopt : std::optional(it->second);
  }
};

Args parse(const std::vector<std::string>& in) {
  static const std::map<std::string, bool> known = {
      {"--parent", true}, {"--dept", true}, {"--name", true}, {"--job", true},  {"--level", true},
      {"--send", true},   {"--board", true}, {"--yes", false}, {"--dry-run", false}, {"--json", false}, {"--help", false}, {"-h", false}};
  Args a;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (s.size() > 1 && s[0] == '-') {
      if (s == "--password" || s.rfind("--password=", 0) == 0)
        throw UsageError("passwords are not taken as arguments (other users can see them); "
                         "type it when asked, or give it on standard input");
      auto k = known.find(s);
      if (k == known.end()) throw UsageError("unknown option " + s);
      if (s == "--json") a.json = true;
      else if (s == "--help" || s == "-h") a.help = true;
      else if (!k->second) a.opt[s] = "";
      else if (i + 1 >= in.size()) throw UsageError(s + " needs a value");
      else a.opt[s] = in[++i];
    } else {
      a.pos.push_back(s);
    }
  }
  return a;
}

// A password: asked twice without echo on a terminal, else one line of standard input.
std::string readPassword() {
  if (::isatty(STDIN_FILENO)) {
    auto ask = [](const char* prompt) {
      std::cerr << prompt << std::flush;
      termios old{};
      ::tcgetattr(STDIN_FILENO, &old);
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
      std::string line;
      std::getline(std::cin, line);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
      std::cerr << "\n";
      return line;
    };
    std::string first = ask("密码：");
    if (ask("确认密码：") != first) throw UsageError("the two passwords differ; nothing was changed");
    return first;
  }
  std::string line;
  if (!std::getline(std::cin, line)) throw UsageError("no password on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

class Admin {
 public:
  Admin(const std::filesystem::path& home, Args args) : home_(home), a_(std::move(args)) {}

  int run() {
    const std::string object = a_.pos.size() > 0 ? a_.pos[0] : "";
    const std::string verb = a_.pos.size() > 1 ? a_.pos[1] : "";
    if (a_.help || object.empty()) {
      printHelp(std::cout, object, a_.pos.size() > 1 ? verb : "");
      return object.empty() && !a_.help ? kUsage : kOk;
    }
    if (object == "online") return online();
    if (object == "stats") return stats();
    if (object == "apply") return apply();
    if (object == "ldap" && verb == "sync") return ldapSync();
    bool known = false;
    for (const auto& c : kCommands)
      if (object == c.object && verb == c.verb) known = true;
    if (!known) throw UsageError("unknown command '" + object + (verb.empty() ? "" : " " + verb) + "'");

    TServerConfig cfg = loadServerConfig(home_ / "Server.ini");
    DbTarget target = databaseTarget(cfg, home_);
    session_ = openSession(target);
    store_ = std::make_unique<OrgStore>(*session_, target.kind);
    if (object == "dept") return dept(verb);
    if (object == "account") return account(verb);
    return names(object == "job" ? NameKind::Job : NameKind::Level, verb);
  }

 private:
  const std::string& arg(std::size_t i, const char* what) {
    if (a_.pos.size() <= i) throw UsageError(std::string("missing ") + what);
    return a_.pos[i];
  }
  void noMore(std::size_t n) {
    if (a_.pos.size() > n) throw UsageError("unexpected argument '" + a_.pos[n] + "'");
  }

  int deptRef(const std::string& ref) {
    if (isNumber(ref)) return std::stoi(ref);
    auto d = store_->departmentByName(ref);
    if (!d) throw OrgRefused("部门 " + ref + " 不存在！");
    return d->id;
  }
  int nameRef(NameKind k, const std::string& ref) {
    if (isNumber(ref)) return std::stoi(ref);
    for (auto& r : store_->names(k))
      if (r.name == ref) return r.id;
    throw OrgRefused(std::string(nameKindText(k)) + " " + ref + " 不存在！");
  }
  int intOption(const char* k, int fallback) {
    auto v = a_.get(k);
    if (!v) return fallback;
    if (!isNumber(*v)) throw UsageError(std::string(k) + " needs a number");
    return std::stoi(*v);
  }

  // A change done: one line for a person, an object for a script.
  int done(const std::string& text, int id = 0) {
    if (a_.json)
      std::cout << "{\"ok\":true" << (id ? ",\"id\":" + std::to_string(id) : "") << ",\"message\":" << jsonText(text)
                << "}\n";
    else
    {
      std::cout << text << "\n";
      std::cerr << "（运行中的服务器在 admin apply 之后使用新的组织结构）\n";
    }
    return kOk;
  }

  int dept(const std::string& verb) {
    if (verb == "list") {
      noMore(2);
      auto rows = store_->departments();
      if (a_.json) {
        std::cout << "{\"departments\":[";
        for (std::size_t i = 0; i < rows.size(); ++i)
          std::cout << (i ? "," : "") << "{\"id\":" << rows[i].id << ",\"parent\":" << rows[i].parentId
                    << ",\"name\":" << jsonText(rows[i].name) << "}";
        std::cout << "]}\n";
        return kOk;
      }
      std::function<void(int, int)> show = [&](int parent, int depth) {
        for (auto& d : rows)
          if (d.parentId == parent && d.id != parent) {
            std::cout << std::string(depth * 2, ' ') << d.name << "  (" << d.id << ")\n";
            if (depth < 64) show(d.id, depth + 1);
          }
      };
      show(0, 0);
      // Departments whose parent is gone still show, at the top.
      for (auto& d : rows)
        if (d.parentId != 0 && !store_->department(d.parentId)) {
          std::cout << d.name << "  (" << d.id << ", 上级 " << d.parentId << " 不存在)\n";
          show(d.id, 1);
        }
      return kOk;
    }
    if (verb == "add") {
      const std::string name = arg(2, "NAME");
      noMore(3);
      int parent = a_.get("--parent") ? deptRef(*a_.get("--parent")) : 0;
      int id = store_->addDepartment(name, parent);
      return done("部门 " + cleanDeptName(name) + " 已创建", id);
    }
    if (verb == "rename") {
      int id = deptRef(arg(2, "DEPT"));
      const std::string name = arg(3, "NAME");
      noMore(4);
      store_->renameDepartment(id, name);
      return done("部门 " + std::to_string(id) + " 已改名为 " + cleanDeptName(name), id);
    }
    if (verb == "move") {
      int id = deptRef(arg(2, "DEPT"));
      int parent = deptRef(arg(3, "PARENT"));
      noMore(4);
      store_->moveDepartment(id, parent);
      return done("部门 " + std::to_string(id) + " 已移动", id);
    }
    // delete
    int id = deptRef(arg(2, "DEPT"));
    noMore(3);
    if (!a_.get("--yes"))
      throw UsageError("deleting a department also deletes its sub-departments and accounts; add --yes");
    int n = store_->deleteDepartment(id);
    return done("部门 " + std::to_string(id) + " 及其子部门和 " + std::to_string(n) + " 个帐号已删除", id);
  }

  AccountFields fieldsFrom(AccountFields f) {
    if (auto v = a_.get("--name")) f.userName = *v;
    if (auto v = a_.get("--job")) f.jobId = nameRef(NameKind::Job, *v);
    if (auto v = a_.get("--level")) f.levelId = nameRef(NameKind::Level, *v);
    f.sendId = intOption("--send", f.sendId);
    f.boardId = intOption("--board", f.boardId);
    if (f.boardId != 0 && f.boardId != 1) throw UsageError("--board is 0 (无) or 1 (有)");
    return f;
  }

  int account(const std::string& verb) {
    if (verb == "list") {
      noMore(2);
      int dept = a_.get("--dept") ? deptRef(*a_.get("--dept")) : 0;
      auto rows = store_->accounts(dept);
      if (a_.json) {
        std::cout << "{\"accounts\":[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const auto& r = rows[i];
          std::cout << (i ? "," : "") << "{\"id\":" << r.userId << ",\"login\":" << jsonText(r.userCode)
                    << ",\"name\":" << jsonText(r.userName) << ",\"dept\":" << r.deptId << ",\"job\":" << r.jobId
                    << ",\"level\":" << r.levelId << ",\"send\":" << r.sendId << ",\"board\":" << r.boardId
                    << ",\"jobLevel\":" << jsonText(r.jobLevel) << "}";
        }
        std::cout << "]}\n";
        return kOk;
      }
      std::cout << "代号\t姓名\t部门\t职位/权限\n";
      for (const auto& r : rows)
        std::cout << r.userCode << "\t" << r.userName << "\t" << r.deptId << "\t" << r.jobLevel << "\n";
      return kOk;
    }
    const std::string code = arg(2, "LOGIN");
    if (verb == "add") {
      noMore(3);
      if (!a_.get("--dept")) throw UsageError("account add needs --dept DEPT");
      int dept = deptRef(*a_.get("--dept"));
      AccountFields f = fieldsFrom({code, "", 0, 0, 0, 0, ""});
      // The window's default choices: the first job and level.
      if (!a_.get("--job")) {
        auto jobs = store_->names(NameKind::Job);
        if (!jobs.empty()) f.jobId = jobs.front().id;
      }
      if (!a_.get("--level")) {
        auto levels = store_->names(NameKind::Level);
        if (!levels.empty()) f.levelId = levels.front().id;
      }
      if (store_->account(code)) throw OrgRefused(refusal::userExists(code));
      f.password = readPassword();
      int id = store_->addAccount(dept, f);
      return done("帐号 " + code + " 已创建", id);
    }
    if (verb == "set") {
      noMore(3);
      auto cur = store_->account(code);
      if (!cur) throw OrgRefused("用户 " + code + " 不存在！");
      AccountFields f = fieldsFrom({code, cur->userName, cur->jobId, cur->levelId, cur->sendId, cur->boardId, ""});
      store_->updateAccount(code, f);
      return done("帐号 " + code + " 已修改", cur->userId);
    }
    if (verb == "rename") {
      const std::string name = arg(3, "NAME");
      noMore(4);
      store_->renameAccount(code, name);
      return done("帐号 " + code + " 已改名为 " + name);
    }
    if (verb == "move") {
      int dept = deptRef(arg(3, "DEPT"));
      noMore(4);
      store_->moveAccount(code, dept);
      return done("帐号 " + code + " 已移到部门 " + std::to_string(dept));
    }
    if (verb == "passwd") {
      noMore(3);
      if (!store_->account(code)) throw OrgRefused("用户 " + code + " 不存在！");
      store_->setPassword(code, readPassword());
      return done("帐号 " + code + " 的密码已修改");
    }
    noMore(3);
    store_->deleteAccount(code);
    return done("帐号 " + code + " 已删除");
  }

  int names(NameKind k, const std::string& verb) {
    const std::string kind = nameKindText(k);
    if (verb == "list") {
      noMore(2);
      auto rows = store_->names(k);
      if (a_.json) {
        std::cout << "{\"" << (k == NameKind::Job ? "jobs" : "levels") << "\":[";
        for (std::size_t i = 0; i < rows.size(); ++i)
          std::cout << (i ? "," : "") << "{\"id\":" << rows[i].id << ",\"name\":" << jsonText(rows[i].name) << "}";
        std::cout << "]}\n";
        return kOk;
      }
      for (auto& r : rows) std::cout << r.id << "\t" << r.name << "\n";
      return kOk;
    }
    if (verb == "add") {
      const std::string name = arg(2, "NAME");
      noMore(3);
      int id = store_->addName(k, name);
      return done(kind + " " + name + " 已添加", id);
    }
    int id = nameRef(k, arg(2, kind == "职位" ? "JOB" : "LEVEL"));
    if (verb == "rename") {
      const std::string name = arg(3, "NAME");
      noMore(4);
      store_->renameName(k, id, name);
      return done(kind + " " + std::to_string(id) + " 已改名为 " + name, id);
    }
    noMore(3);
    store_->deleteName(k, id);
    return done(kind + " " + std::to_string(id) + " 已删除", id);
  }

  // One run of the directory sync; the running server, if any, reloads after a change.
  int ldapSync() {
    noMore(2);
    const bool dry = a_.get("--dry-run").has_value();
    const LdapSettings settings = readLdapSettings(IniFile::load(home_ / "Server.ini"), home_.string());
    if (!settings.enabled) throw UsageError("Server.ini has no [LDAP] Url");
    TServerConfig cfg = loadServerConfig(home_ / "Server.ini");
    DbTarget target = databaseTarget(cfg, home_);
    session_ = openSession(target);
    DailyLog log(home_);
    SyncReport r;
    try {
      r = syncOrganisation(*session_, target.kind, settings, dry);
    } catch (const std::exception& e) {
      log.log(std::string("目录同步失败，未作任何修改：") + e.what());
      throw;
    }
    log.log(r.summary());
    std::string reloaded;
    if (r.changed() && !dry) {
      try {
        std::string answer = adminRequest(home_, "reload");
        reloaded = answer.rfind("ok", 0) == 0 ? "运行中的服务器已重新读取组织结构" : "服务器回答：" + answer;
      } catch (const std::exception&) {
        reloaded = "服务器未运行，下次启动时使用新的组织结构";
      }
      while (!reloaded.empty() && reloaded.back() == '\n') reloaded.pop_back();
    }
    if (a_.json) {
      std::cout << "{\"ok\":true,\"dryRun\":" << (dry ? "true" : "false") << ",\"changes\":[";
      for (std::size_t i = 0; i < r.changes.size(); ++i) std::cout << (i ? "," : "") << jsonText(r.changes[i]);
      std::cout << "],\"warnings\":[";
      for (std::size_t i = 0; i < r.warnings.size(); ++i) std::cout << (i ? "," : "") << jsonText(r.warnings[i]);
      std::cout << "],\"summary\":" << jsonText(r.summary()) << "}\n";
    } else {
      for (auto& c : r.changes) std::cout << c << "\n";
      for (auto& w : r.warnings) std::cout << "未处理：" << w << "\n";
      std::cout << r.summary() << "\n";
      if (!reloaded.empty()) std::cerr << "（" << reloaded << "）\n";
    }
    return kOk;
  }

  std::string request(const std::string& what) {
    try {
      return adminRequest(home_, what);
    } catch (const std::exception& e) {
      throw NotRunning(e.what());
    }
  }

  int online() {
    noMore(1);
    std::istringstream in(request("online"));
    std::string first;
    std::getline(in, first);
    if (first.rfind("ok ", 0) != 0) throw std::runtime_error("the server answered: " + first);
    std::vector<OnlineUser> users;
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      OnlineUser u;
      std::string id;
      std::getline(f, id, '\t');
      std::getline(f, u.userCode, '\t');
      std::getline(f, u.userName);
      u.userId = isNumber(id) ? std::stoi(id) : 0;
      users.push_back(u);
    }
    const std::string count = first.substr(3);
    if (a_.json) {
      std::cout << "{\"online\":" << (isNumber(count) ? count : "0") << ",\"accounts\":[";
      for (std::size_t i = 0; i < users.size(); ++i)
        std::cout << (i ? "," : "") << "{\"id\":" << users[i].userId << ",\"login\":" << jsonText(users[i].userCode)
                  << ",\"name\":" << jsonText(users[i].userName) << "}";
      std::cout << "]}\n";
    } else {
      std::cout << "当前在线：" << count << "\n";
      for (auto& u : users) std::cout << u.userCode << "\t" << u.userName << "\n";
    }
    return kOk;
  }

  int stats() {
    noMore(1);
    std::istringstream in(request("stats"));
    std::string first;
    std::getline(in, first);
    if (first != "ok") throw std::runtime_error("the server answered: " + first);
    std::vector<std::pair<std::string, std::string>> figures;
    for (std::string line; std::getline(in, line);) {
      auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      figures.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    if (a_.json) {
      std::cout << "{";
      for (std::size_t i = 0; i < figures.size(); ++i)
        std::cout << (i ? "," : "") << jsonText(figures[i].first) << ":"
                  << (isNumber(figures[i].second) ? figures[i].second : "0");
      std::cout << "}\n";
    } else {
      for (auto& [name, value] : figures) std::cout << name << "\t" << value << "\n";
    }
    return kOk;
  }

  int apply() {
    noMore(1);
    std::string answer = request("apply");
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (answer.rfind("ok ", 0) != 0) throw std::runtime_error("the server answered: " + answer);
    std::string state = answer.substr(3);
    if (a_.json)
      std::cout << "{\"ok\":true,\"state\":" << jsonText(state) << "}\n";
    else
      std::cout << "服务器已重新启动：" << state << "\n";
    return kOk;
  }

  std::filesystem::path home_;
  Args a_;
  std::unique_ptr<soci::session> session_;
  std::unique_ptr<OrgStore> store_;
};

}  // namespace

int adminMain(const std::filesystem::path& home, const std::vector<std::string>& args) {
  bool json = false;
  for (auto& a : args) json = json || a == "--json";
  auto fail = [&](int code, const std::string& text) {
    if (json)
      std::cout << "{\"ok\":false,\"exit\":" << code << ",\"error\":" << jsonText(text) << "}\n";
    else
      std::cerr << "mirelo-server admin: " << text << "\n";
    return code;
  };
  try {
    Admin admin(home, parse(args));
    return admin.run();
  } catch (const UsageError& e) {
    if (!json) printHelp(std::cerr, "", "-");
    return fail(kUsage, e.what());
  } catch (const OrgRefused& e) {
    return fail(kRefused, e.what());
  } catch (const NotRunning& e) {
    return fail(kNotRunning, e.what());
  } catch (const std::exception& e) {
    return fail(kFailed, e.what());
  }
}

}  // namespace mirelo::server
