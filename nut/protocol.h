// nut/: the server side of the Network UPS Tools (NUT) network protocol, as
// upsc and upsmon speak it to the host.
//
// It owns the words of a request line and the quoting of values
// (split_words, quoted), what every connection shares (Server: the users,
// the forced-shutdown latches, who is logged in to which UPS) and one
// connection's conversation (Session: framing, credentials, its login).
// The commands are a table walked by one loop (commands.cpp). No sockets,
// clock or streams: the host owns the connections, feeds their bytes in
// and sends back what comes out; what it serves it hands over as an
// UpsDirectory. Nothing here is read-write: SET VAR and INSTCMD are refused,
// so TRACKING may be switched on but has nothing to track.
//
// Threads: a Server and all its Sessions belong to one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nut {

// Splits one request line into words as the protocol's parser does: blanks
// (space, tab) separate words; "double quotes" group a word that may hold
// blanks (a quote opens or closes quoting anywhere in a word, so a"b c"
// is the word `ab c`, and "" is an empty word); a backslash takes the next
// character literally, inside or outside quotes. nullopt for an
// unterminated quote or a trailing lone backslash. Every other byte, a zero
// byte too, is an ordinary one.
std::optional<std::vector<std::string>> split_words(std::string_view line);
// A value as the protocol writes it: in double quotes, with \ and " escaped
// by a backslash.
std::string quoted(std::string_view value);

// Names hold no blank, quote or control byte and values no line end: they
// go out as they are (names) or only quoted (values), and the host keeps
// them so.
struct Variable {
  std::string name;         // "input.voltage"
  std::string value;        // already formatted text
  std::string description;  // for GET DESC
  bool is_number = true;    // GET TYPE: "NUMBER", else "STRING:<n>" with n = max_length
  std::size_t max_length = 0;
};
struct Ups {
  std::string name;
  std::string description;          // GET UPSDESC, LIST UPS
  std::vector<Variable> variables;  // in LIST VAR order; "ups.status" among them (without "FSD")
};

// What the server serves; owned by the host.
class UpsDirectory {
 public:
  virtual ~UpsDirectory() = default;
  virtual std::size_t count() const = 0;
  virtual const Ups& at(std::size_t i) const = 0;            // LIST UPS order
  virtual const Ups* find(std::string_view name) const = 0;  // exact, case-sensitive
  // The UPS's values may not be given out now (its data are too old or its
  // link is down).
  virtual bool stale(const Ups& ups) const = 0;
};

struct User {
  std::string password;
  bool primary = false;  // upsmon primary, else secondary
};
using Users = std::map<std::string, User, std::less<>>;

class Session;

// Shared by every connection: the users, the forced-shutdown latches, who is
// logged in. It outlives its sessions.
class Server {
 public:
  // Called for every request whose credentials were judged (LOGIN,
  // PRIMARY, MASTER, FSD), in its session's receive() and before its answer
  // is written: `refused` says what was wrong for the log ("wrong password
  // for user admin", never what a client sent that names no user), nullopt
  // when they were right. The host paces such answers by it.
  using Judged = std::function<void(const Session&, std::optional<std::string_view> refused)>;

  // `log` receives one line per event worth keeping (a login, a logout of a
  // logged-in client, FSD set, a secondary asking what only a primary may);
  // never a password. A refused password or user goes to `judged` only.
  Server(UpsDirectory& upses, Users users, std::string server_version,
         std::function<void(std::string_view)> log, Judged judged = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool forced_shutdown(std::string_view ups) const;  // FSD latched
  std::size_t logins(std::string_view ups) const;    // sessions logged in to it

 private:
  friend class Session;

  void log(const std::string& line) const;

  UpsDirectory& upses_;
  const Users users_;
  const std::string server_version_;
  const std::function<void(std::string_view)> log_;
  const Judged judged_;
  // Latched until the server ends: a UPS once told to shut down stays so.
  std::set<std::string, std::less<>> forced_shutdown_;
  std::vector<const Session*> logged_in_;  // in login order, for LIST CLIENT
};

// One client connection.
class Session {
 public:
  // `peer_address` as LIST CLIENT shows it ("127.0.0.1", "::1").
  Session(Server& server, std::string peer_address);
  ~Session();  // drops its login
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Bytes from the client; appends every reply to `reply`. Returns false
  // once the client asked to end (LOGOUT): the caller sends what is in
  // `reply`, then closes. Bytes after LOGOUT are ignored.
  bool receive(std::string_view bytes, std::string& reply);
  // Part of a line has come and not yet its end.
  bool mid_line() const { return !pending_.empty() || discarding_; }
  const std::string& peer_address() const { return peer_address_; }

  // A longer line (without its "\n" or "\r\n") is answered with one
  // ERR INVALID-ARGUMENT and dropped up to its end, so a client cannot make
  // the session hold more than this.
  static constexpr std::size_t kMaxLineBytes = 1024;

 private:
  friend class Server;  // counts the logins
  struct Commands;      // the command table and its handlers (commands.cpp)

  void answer(std::string_view line, std::string& reply);
  void drop_login(std::string_view how);
  std::string who() const;  // the peer and its user, for log lines

  Server& server_;
  const std::string peer_address_;
  std::string pending_;      // the line received so far
  bool discarding_ = false;  // inside a line that was too long
  bool ended_ = false;       // LOGOUT was answered
  bool tracking_ = false;    // SET TRACKING ON
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  std::optional<std::string> login_ups_;  // the UPS this connection logged in to
};

}  // namespace nut
