// The commands: one row each in the table below, walked by Session::answer.
// A row says how many words follow the command, what the client must have
// proven and what the words name; the loop checks those in the order
// clients are told of faults (argument count, credentials, UPS, stale data,
// variable), so a handler only writes its answer.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nut/protocol.h"

namespace nut {
namespace {

enum class Access {
  anyone,
  new_login,  // a known user with its password, not yet logged in on this connection
  primary,    // a known primary user with its password
};
enum class Names { nothing, ups, ups_and_variable };  // what the first arguments are

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return upper(x) == upper(y); });
}

// Looks at every byte of the longer one whatever they hold, so that the time
// taken tells nothing of where a guess went wrong.
bool same_secret(std::string_view given, std::string_view expected) {
  const std::size_t n = std::max(given.size(), expected.size());
  unsigned difference = given.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

// What a client chose (a user name) goes into log lines without the control
// bytes that could forge or garble a line there.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

void error(std::string& reply, std::string_view code) {
  reply += "ERR ";
  reply += code;
  reply += '\n';
}

void list(std::string& reply, const std::string& what, const std::vector<std::string>& items) {
  reply += "BEGIN LIST " + what + "\n";
  for (const std::string& item : items) reply += item + "\n";
  reply += "END LIST " + what + "\n";
}

const Variable* variable_of(const Ups& ups, std::string_view name) {
  const auto found = std::find_if(ups.variables.begin(), ups.variables.end(),
                                  [name](const Variable& v) { return v.name == name; });
  return found == ups.variables.end() ? nullptr : &*found;
}

}  // namespace

struct Session::Commands {
  // One request that passed the row's checks.
  struct Request {
    Session& session;
    std::string_view word;  // the sub-command, else the command, as the row spells it
    const std::vector<std::string>& args;  // the words after those
    const Ups* ups;                        // set when the row names one
    const Variable* variable;              // likewise
    std::string& reply;

    Server& server() const { return session.server_; }
    // What the answer is about ("VAR ups-1 input.voltage"), in the
    // directory's spelling.
    std::string subject() const {
      std::string out(word);
      if (ups) out += " " + ups->name;
      if (variable) out += " " + variable->name;
      return out;
    }
    std::string value_of(const Variable& v) const {
      if (v.name == "ups.status" && server().forced_shutdown(ups->name)) return v.value + " FSD";
      return v.value;
    }
  };

  struct Row {
    std::string_view command;
    std::string_view sub;  // GET, LIST, SET: the second word; else empty
    std::size_t min_args;  // words after the command (and sub-command)
    std::size_t max_args;
    Access access;
    Names names;
    bool needs_fresh_data;  // refused with DATA-STALE while the UPS is stale
    void (*handler)(Request&);
  };
  static const Row rows[];

  static std::string command_names();
  static std::optional<std::string_view> refusal(Session& session, const Row& row);

  static void help(Request& r) { r.reply += command_names() + "\n"; }
  static void ver(Request& r) { r.reply += r.server().server_version_ + "\n"; }
  static void netver(Request& r) { r.reply += "1.3\n"; }
  static void starttls(Request& r) { error(r.reply, "FEATURE-NOT-CONFIGURED"); }
  static void logout(Request& r) {
    r.reply += "OK Goodbye\n";
    r.session.drop_login("logged out of");
    r.session.ended_ = true;
  }

  static void list_ups(Request& r) {
    const UpsDirectory& upses = r.server().upses_;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < upses.count(); ++i)
      items.push_back("UPS " + upses.at(i).name + " " + quoted(upses.at(i).description));
    list(r.reply, "UPS", items);
  }
  static void list_var(Request& r) {
    std::vector<std::string> items;
    for (const Variable& v : r.ups->variables)
      items.push_back(r.subject() + " " + v.name + " " + quoted(r.value_of(v)));
    list(r.reply, r.subject(), items);
  }
  // RW, CMD, ENUM, RANGE: nothing is writable and there are no commands.
  static void list_nothing(Request& r) { list(r.reply, r.subject(), {}); }
  static void list_client(Request& r) {
    std::vector<std::string> items;
    for (const Session* s : r.server().logged_in_)
      if (s->login_ups_ == r.ups->name) items.push_back(r.subject() + " " + s->peer_address_);
    list(r.reply, r.subject(), items);
  }

  static void get_var(Request& r) {
    r.reply += r.subject() + " " + quoted(r.value_of(*r.variable)) + "\n";
  }
  static void get_type(Request& r) {
    r.reply +=
        r.subject() + " " +
        (r.variable->is_number ? "NUMBER" : "STRING:" + std::to_string(r.variable->max_length)) +
        "\n";
  }
  static void get_desc(Request& r) {
    r.reply += r.subject() + " " + quoted(r.variable->description) + "\n";
  }
  static void get_upsdesc(Request& r) {
    r.reply += r.subject() + " " + quoted(r.ups->description) + "\n";
  }
  static void get_numlogins(Request& r) {
    r.reply += r.subject() + " " + std::to_string(r.server().logins(r.ups->name)) + "\n";
  }
  // There are no instant commands to describe or run.
  static void no_instant_command(Request& r) { error(r.reply, "CMD-NOT-SUPPORTED"); }
  static void set_var(Request& r) { error(r.reply, "READONLY"); }
  // Tracking follows what SET VAR and INSTCMD hand to a driver; nothing is
  // ever handed over, so no id is given out and every one asked for is
  // unknown. The switch itself is kept per connection, as clients check it.
  static void get_tracking(Request& r) {
    if (!r.args.empty()) return error(r.reply, "UNKNOWN");
    r.reply += r.session.tracking_ ? "ON\n" : "OFF\n";
  }
  static void set_tracking(Request& r) {
    if (same_word(r.args[0], "ON"))
      r.session.tracking_ = true;
    else if (same_word(r.args[0], "OFF"))
      r.session.tracking_ = false;
    else
      return error(r.reply, "INVALID-ARGUMENT");
    r.reply += "OK\n";
  }

  static void username(Request& r) { remember(r, r.session.username_, "USERNAME"); }
  static void password(Request& r) { remember(r, r.session.password_, "PASSWORD"); }
  static void remember(Request& r, std::optional<std::string>& slot, std::string_view what) {
    if (slot)
      error(r.reply, "ALREADY-SET-" + std::string(what));
    else if (r.args[0].empty())
      error(r.reply, "INVALID-" + std::string(what));
    else {
      slot = r.args[0];
      r.reply += "OK\n";
    }
  }
  static void login(Request& r) {
    Session& s = r.session;
    s.login_ups_ = r.ups->name;
    r.server().logged_in_.push_back(&s);
    r.server().log("NUT client " + s.peer_address_ + " logged in to " + r.ups->name + " as " +
                   printable(*s.username_));
    r.reply += "OK\n";
  }
  // PRIMARY, or MASTER as older clients call it.
  static void primary(Request& r) { r.reply += "OK " + std::string(r.word) + "-GRANTED\n"; }
  static void fsd(Request& r) {
    r.server().forced_shutdown_.insert(r.ups->name);
    r.server().log("NUT client " + r.session.who() + " set forced shutdown on " + r.ups->name);
    r.reply += "OK FSD-SET\n";
  }
};

// Also the order HELP names the commands in.
const Session::Commands::Row Session::Commands::rows[] = {
    // command, sub-command, arguments min and max, access, names, needs fresh data, handler
    {"HELP", "", 0, 0, Access::anyone, Names::nothing, false, &help},
    {"VER", "", 0, 0, Access::anyone, Names::nothing, false, &ver},
    {"NETVER", "", 0, 0, Access::anyone, Names::nothing, false, &netver},
    {"GET", "VAR", 2, 2, Access::anyone, Names::ups_and_variable, true, &get_var},
    {"GET", "TYPE", 2, 2, Access::anyone, Names::ups_and_variable, false, &get_type},
    {"GET", "DESC", 2, 2, Access::anyone, Names::ups_and_variable, false, &get_desc},
    {"GET", "UPSDESC", 1, 1, Access::anyone, Names::ups, false, &get_upsdesc},
    {"GET", "NUMLOGINS", 1, 1, Access::anyone, Names::ups, false, &get_numlogins},
    {"GET", "CMDDESC", 2, 2, Access::anyone, Names::ups, false, &no_instant_command},
    {"GET", "TRACKING", 0, 1, Access::anyone, Names::nothing, false, &get_tracking},
    {"LIST", "UPS", 0, 0, Access::anyone, Names::nothing, false, &list_ups},
    {"LIST", "VAR", 1, 1, Access::anyone, Names::ups, true, &list_var},
    {"LIST", "RW", 1, 1, Access::anyone, Names::ups, false, &list_nothing},
    {"LIST", "CMD", 1, 1, Access::anyone, Names::ups, false, &list_nothing},
    {"LIST", "ENUM", 2, 2, Access::anyone, Names::ups_and_variable, false, &list_nothing},
    {"LIST", "RANGE", 2, 2, Access::anyone, Names::ups_and_variable, false, &list_nothing},
    {"LIST", "CLIENT", 1, 1, Access::anyone, Names::ups, false, &list_client},
    {"SET", "VAR", 3, 3, Access::anyone, Names::ups_and_variable, false, &set_var},
    {"SET", "TRACKING", 1, 1, Access::anyone, Names::nothing, false, &set_tracking},
    {"INSTCMD", "", 2, 3, Access::anyone, Names::ups, false, &no_instant_command},
    {"LOGIN", "", 1, 1, Access::new_login, Names::ups, false, &login},
    {"LOGOUT", "", 0, 0, Access::anyone, Names::nothing, false, &logout},
    {"USERNAME", "", 1, 1, Access::anyone, Names::nothing, false, &username},
    {"PASSWORD", "", 1, 1, Access::anyone, Names::nothing, false, &password},
    {"PRIMARY", "", 1, 1, Access::primary, Names::ups, false, &primary},
    {"MASTER", "", 1, 1, Access::primary, Names::ups, false, &primary},
    {"FSD", "", 1, 1, Access::primary, Names::ups, false, &fsd},
    {"STARTTLS", "", 0, 0, Access::anyone, Names::nothing, false, &starttls},
};

std::string Session::Commands::command_names() {
  std::string out = "Commands:";
  std::string_view previous;
  for (const Row& row : rows) {
    if (row.command != previous) out += " " + std::string(row.command);
    previous = row.command;
  }
  return out;
}

std::optional<std::string_view> Session::Commands::refusal(Session& session, const Row& row) {
  if (row.access == Access::anyone) return std::nullopt;
  if (!session.username_) return "USERNAME-REQUIRED";
  if (!session.password_) return "PASSWORD-REQUIRED";
  const Server& server = session.server_;
  const std::string& name = *session.username_;
  const auto user = server.users_.find(name);
  // An unknown user's guess takes as long to judge as a known one's.
  const bool password_right =
      same_secret(*session.password_, user == server.users_.end() ? "" : user->second.password);
  const auto judged = [&](std::optional<std::string_view> refused) {
    if (server.judged_) server.judged_(session, refused);
  };
  // The name given is not logged: a password typed in its place would be.
  if (user == server.users_.end()) {
    judged(std::string(row.command) + " refused to an unknown user");
    return "ACCESS-DENIED";
  }
  if (!password_right) {
    judged("wrong password for user " + name);
    return "ACCESS-DENIED";
  }
  judged(std::nullopt);
  if (row.access == Access::primary && !user->second.primary) {
    server.log("NUT client " + session.peer_address_ + ": " + std::string(row.command) +
               " refused to secondary user " + name);
    return "ACCESS-DENIED";
  }
  if (row.access == Access::new_login && session.login_ups_) return "ALREADY-LOGGED-IN";
  return std::nullopt;
}

std::string Session::who() const {
  return username_ ? peer_address_ + " (" + printable(*username_) + ")" : peer_address_;
}

void Session::answer(std::string_view line, std::string& reply) {
  const auto words = split_words(line);
  if (!words) return error(reply, "INVALID-ARGUMENT");
  if (words->empty()) return;  // a blank line asks nothing

  const Commands::Row* row = nullptr;
  bool command_known = false;
  for (const Commands::Row& candidate : Commands::rows) {
    if (!same_word(candidate.command, (*words)[0])) continue;
    command_known = true;
    if (candidate.sub.empty() || (words->size() > 1 && same_word(candidate.sub, (*words)[1]))) {
      row = &candidate;
      break;
    }
  }
  if (!command_known) return error(reply, "UNKNOWN-COMMAND");
  if (row == nullptr) return error(reply, "INVALID-ARGUMENT");  // GET, LIST, SET of what?

  const std::vector<std::string> args(words->begin() + (row->sub.empty() ? 1 : 2), words->end());
  if (args.size() < row->min_args || args.size() > row->max_args)
    return error(reply, "INVALID-ARGUMENT");
  if (const auto refused = Commands::refusal(*this, *row)) return error(reply, *refused);

  const Ups* ups = nullptr;
  const Variable* variable = nullptr;
  if (row->names != Names::nothing) {
    ups = server_.upses_.find(args[0]);
    if (ups == nullptr) return error(reply, "UNKNOWN-UPS");
    // A stale UPS may lack the variable asked for: stale is said first.
    if (row->needs_fresh_data && server_.upses_.stale(*ups)) return error(reply, "DATA-STALE");
    if (row->names == Names::ups_and_variable) {
      variable = variable_of(*ups, args[1]);
      if (variable == nullptr) return error(reply, "VAR-NOT-SUPPORTED");
    }
  }
  Commands::Request request{*this, row->sub.empty() ? row->command : row->sub, args, ups, variable,
                            reply};
  row->handler(request);
}

}  // namespace nut
