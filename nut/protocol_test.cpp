// The NUT server as its clients meet it: the words of a request, every
// command's exact answer and the order of its refusals, the framing of
// lines split anywhere, and logins seen across connections.
#include "nut/protocol.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

class FakeDirectory : public nut::UpsDirectory {
 public:
  std::size_t count() const override { return upses.size(); }
  const nut::Ups& at(std::size_t i) const override { return upses.at(i); }
  const nut::Ups* find(std::string_view name) const override {
    for (const nut::Ups& ups : upses)
      if (ups.name == name) return &ups;
    return nullptr;
  }
  bool stale(const nut::Ups& ups) const override { return ups.name == "ups-2"; }

  std::vector<nut::Ups> upses = {
      {"ups-1",
       R"(Rack "A" \ left)",
       {{"ups.status", "OL", "UPS status", false, 64},
        {"input.voltage", "230.1", "Input voltage (V)", true, 0},
        {"device.model", R"(NX "Pro" 3\1)", "Device model", false, 32}}},
      // Stale, and without input.voltage.
      {"ups-2", "Spare", {{"ups.status", "OB", "UPS status", false, 64}}},
  };
};

const nut::Users kUsers = {{"admin", {"secret", true}}, {"mon", {"watch", false}}};
const char* const kVersion = "ryvhost NUT server 1.0";

// A server over the fake directory that keeps its log lines and, among
// them, each judgement of credentials ("judged PEER: ...").
struct Served {
  FakeDirectory directory;
  std::vector<std::string> log;
  nut::Server server{
      directory, kUsers, kVersion, [this](std::string_view line) { log.emplace_back(line); },
      [this](const nut::Session& s, std::optional<std::string_view> refused) {
        log.push_back("judged " + s.peer_address() + ": " + std::string(refused.value_or("right")));
      }};

  std::string say(nut::Session& session, std::string_view bytes) {
    std::string reply;
    session.receive(bytes, reply);
    return reply;
  }
};

TEST(NutWords, SplitAsTheProtocolsParserDoes) {
  const struct {
    std::string_view line;
    std::optional<Words> words;
  } rows[] = {
      {"GET VAR ups-1 input.voltage", Words{"GET", "VAR", "ups-1", "input.voltage"}},
      {" \ta \t b\t ", Words{"a", "b"}},
      {"", Words{}},
      {R"("a b" c)", Words{"a b", "c"}},
      {R"(a\ b)", Words{"a b"}},
      {R"("a \"q\" \\ z")", Words{R"(a "q" \ z)"}},
      {R"(a"b c"d)", Words{"ab cd"}},
      {R"(x "" y)", Words{"x", "", "y"}},
      {std::string_view("a\0b", 3), Words{std::string("a\0b", 3)}},
      {R"("open)", std::nullopt},
      {R"("x\")", std::nullopt},
      {R"(trailing\)", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(nut::split_words(row.line), row.words) << row.line;
}

TEST(NutWords, QuotedValuesEscapeAndReadBackWhole) {
  const struct {
    std::string_view value;
    std::string_view quoted;
  } rows[] = {
      {"OL", R"("OL")"},
      {"", R"("")"},
      {R"(a "b" \c\)", R"("a \"b\" \\c\\")"},
      {"two  blanks\tand a tab", "\"two  blanks\tand a tab\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(nut::quoted(row.value), row.quoted);
    EXPECT_EQ(nut::split_words(nut::quoted(row.value)), Words{std::string(row.value)}) << row.value;
  }
}

const std::string kListVarUps1 =
    "BEGIN LIST VAR ups-1\n"
    "VAR ups-1 ups.status \"OL\"\n"
    "VAR ups-1 input.voltage \"230.1\"\n"
    "VAR ups-1 device.model \"NX \\\"Pro\\\" 3\\\\1\"\n"
    "END LIST VAR ups-1\n";

// Each conversation on a new server and connection.
TEST(NutCommands, AnswerExactlyAndRefuseInOrder) {
  const std::string login_admin = "USERNAME admin\nPASSWORD secret\n";
  const std::string login_mon = "USERNAME mon\nPASSWORD watch\n";
  const struct {
    std::string request;
    std::string reply;
  } rows[] = {
      {"VER\n", std::string(kVersion) + "\n"},
      {"NETVER\n", "1.3\n"},
      {"help\n",
       "Commands: HELP VER NETVER GET LIST SET INSTCMD LOGIN LOGOUT USERNAME PASSWORD PRIMARY "
       "MASTER FSD STARTTLS\n"},
      {"STARTTLS\n", "ERR FEATURE-NOT-CONFIGURED\n"},
      {"LOGOUT\n", "OK Goodbye\n"},

      {"LIST UPS\n",
       "BEGIN LIST UPS\nUPS ups-1 \"Rack \\\"A\\\" \\\\ left\"\nUPS ups-2 \"Spare\"\nEND LIST "
       "UPS\n"},
      {"list Var ups-1\n", kListVarUps1},
      {"LIST VAR ups-2\n", "ERR DATA-STALE\n"},
      {"LIST VAR UPS-1\n", "ERR UNKNOWN-UPS\n"},
      {"LIST RW ups-1\n", "BEGIN LIST RW ups-1\nEND LIST RW ups-1\n"},
      {"LIST CMD ups-2\n", "BEGIN LIST CMD ups-2\nEND LIST CMD ups-2\n"},
      {"LIST ENUM ups-1 input.voltage\n",
       "BEGIN LIST ENUM ups-1 input.voltage\nEND LIST ENUM ups-1 input.voltage\n"},
      {"LIST RANGE ups-2 ups.status\n",
       "BEGIN LIST RANGE ups-2 ups.status\nEND LIST RANGE ups-2 ups.status\n"},
      {"LIST RANGE ups-1 nothing\n", "ERR VAR-NOT-SUPPORTED\n"},
      {"LIST CLIENT ups-1\n", "BEGIN LIST CLIENT ups-1\nEND LIST CLIENT ups-1\n"},

      {"GET VAR ups-1 device.model\n", "VAR ups-1 device.model \"NX \\\"Pro\\\" 3\\\\1\"\n"},
      {"GET VAR \"ups-1\" \"input.voltage\"\n", "VAR ups-1 input.voltage \"230.1\"\n"},
      {"GET VAR ups-1 nothing\n", "ERR VAR-NOT-SUPPORTED\n"},
      {"GET VAR ups-2 input.voltage\n", "ERR DATA-STALE\n"},
      {"GET VAR ups-9 input.voltage\n", "ERR UNKNOWN-UPS\n"},
      {"GET TYPE ups-1 input.voltage\n", "TYPE ups-1 input.voltage NUMBER\n"},
      {"GET TYPE ups-2 ups.status\n", "TYPE ups-2 ups.status STRING:64\n"},
      {"GET TYPE ups-1 nothing\n", "ERR VAR-NOT-SUPPORTED\n"},
      {"GET DESC ups-2 ups.status\n", "DESC ups-2 ups.status \"UPS status\"\n"},
      {"GET UPSDESC ups-1\n", "UPSDESC ups-1 \"Rack \\\"A\\\" \\\\ left\"\n"},
      {"GET NUMLOGINS ups-1\n", "NUMLOGINS ups-1 0\n"},
      {"GET CMDDESC ups-1 beeper.on\n", "ERR CMD-NOT-SUPPORTED\n"},
      {"GET CMDDESC ups-9 beeper.on\n", "ERR UNKNOWN-UPS\n"},

      {"SET VAR ups-1 input.voltage 240\n", "ERR READONLY\n"},
      // Tracking is a switch of the connection's, with nothing ever to track.
      {"GET TRACKING\n", "OFF\n"},
      {"SET TRACKING ON\nGET TRACKING\nset tracking off\nget tracking\n", "OK\nON\nOK\nOFF\n"},
      {"SET TRACKING on\nINSTCMD ups-1 beeper.on\nSET VAR ups-1 input.voltage 240\n",
       "OK\nERR CMD-NOT-SUPPORTED\nERR READONLY\n"},
      {"GET TRACKING 0e2d9a4c-93f1-4b2e-8c1a-5d7f3b6e1a20\n", "ERR UNKNOWN\n"},
      {"SET TRACKING MAYBE\nGET TRACKING\n", "ERR INVALID-ARGUMENT\nOFF\n"},
      {"SET TRACKING\n", "ERR INVALID-ARGUMENT\n"},
      {"SET TRACKING ON OFF\n", "ERR INVALID-ARGUMENT\n"},
      {"GET TRACKING a b\n", "ERR INVALID-ARGUMENT\n"},
      {"SET VAR ups-1 nothing 1\n", "ERR VAR-NOT-SUPPORTED\n"},
      {"INSTCMD ups-1 test.battery.start\n", "ERR CMD-NOT-SUPPORTED\n"},
      {"INSTCMD ups-1 test.battery.start 60\n", "ERR CMD-NOT-SUPPORTED\n"},
      {"INSTCMD ups-9 test.battery.start\n", "ERR UNKNOWN-UPS\n"},

      // The argument count comes before the UPS.
      {"GET VAR ups-9\n", "ERR INVALID-ARGUMENT\n"},
      {"LIST VAR\n", "ERR INVALID-ARGUMENT\n"},
      {"SET VAR ups-1 input.voltage\n", "ERR INVALID-ARGUMENT\n"},
      {"INSTCMD ups-1 a b c\n", "ERR INVALID-ARGUMENT\n"},
      {"VER now\n", "ERR INVALID-ARGUMENT\n"},
      {"LOGIN\n", "ERR INVALID-ARGUMENT\n"},
      {"GET\n", "ERR INVALID-ARGUMENT\n"},
      {"GET THING ups-1\n", "ERR INVALID-ARGUMENT\n"},
      {"GET VAR ups-1 \"open\n", "ERR INVALID-ARGUMENT\n"},
      {"FETCH ups-1\n", "ERR UNKNOWN-COMMAND\n"},
      {"\"\"\n", "ERR UNKNOWN-COMMAND\n"},

      {"USERNAME admin\nusername mon\n", "OK\nERR ALREADY-SET-USERNAME\n"},
      {"USERNAME \"\"\n", "ERR INVALID-USERNAME\n"},
      {"PASSWORD a\nPASSWORD b\n", "OK\nERR ALREADY-SET-PASSWORD\n"},
      {"PASSWORD \"\"\n", "ERR INVALID-PASSWORD\n"},
      {"LOGIN ups-1\n", "ERR USERNAME-REQUIRED\n"},
      {"PASSWORD secret\nLOGIN ups-1\n", "OK\nERR USERNAME-REQUIRED\n"},
      {"USERNAME admin\nLOGIN ups-1\n", "OK\nERR PASSWORD-REQUIRED\n"},
      {"USERNAME nobody\nPASSWORD secret\nLOGIN ups-1\n", "OK\nOK\nERR ACCESS-DENIED\n"},
      // Every byte of the password counts, the length too.
      {"USERNAME admin\nPASSWORD secre\nLOGIN ups-1\n", "OK\nOK\nERR ACCESS-DENIED\n"},
      {"USERNAME admin\nPASSWORD secrets\nLOGIN ups-1\n", "OK\nOK\nERR ACCESS-DENIED\n"},
      {"USERNAME admin\nPASSWORD Secret\nLOGIN ups-1\n", "OK\nOK\nERR ACCESS-DENIED\n"},
      {"USERNAME admin\nPASSWORD wrong\nLOGIN ups-9\n", "OK\nOK\nERR ACCESS-DENIED\n"},
      {login_admin + "LOGIN ups-9\n", "OK\nOK\nERR UNKNOWN-UPS\n"},
      {login_admin + "LOGIN ups-1\nGET NUMLOGINS ups-1\nLIST CLIENT ups-1\n",
       "OK\nOK\nOK\nNUMLOGINS ups-1 1\n"
       "BEGIN LIST CLIENT ups-1\nCLIENT ups-1 127.0.0.1\nEND LIST CLIENT ups-1\n"},
      {login_admin + "LOGIN ups-1\nLOGIN ups-2\nLOGIN ups-9\n",
       "OK\nOK\nOK\nERR ALREADY-LOGGED-IN\nERR ALREADY-LOGGED-IN\n"},
      {login_mon + "LOGIN ups-2\n", "OK\nOK\nOK\n"},
      {login_mon + "PRIMARY ups-1\nFSD ups-1\n", "OK\nOK\nERR ACCESS-DENIED\nERR ACCESS-DENIED\n"},
      {"USERNAME admin\nPRIMARY ups-1\nFSD ups-1\n",
       "OK\nERR PASSWORD-REQUIRED\nERR PASSWORD-REQUIRED\n"},
      {login_admin + "PRIMARY ups-1\nmaster ups-1\nPRIMARY ups-9\n",
       "OK\nOK\nOK PRIMARY-GRANTED\nOK MASTER-GRANTED\nERR UNKNOWN-UPS\n"},
      {login_admin + "FSD ups-1\nGET VAR ups-1 ups.status\nFSD ups-9\n",
       "OK\nOK\nOK FSD-SET\nVAR ups-1 ups.status \"OL FSD\"\nERR UNKNOWN-UPS\n"},
  };
  for (const auto& row : rows) {
    Served served;
    nut::Session session(served.server, "127.0.0.1");
    EXPECT_EQ(served.say(session, row.request), row.reply) << row.request;
  }
}

TEST(NutFraming, LinesSplitAnywhereAreAnsweredOnceEach) {
  const std::string version = std::string(kVersion) + "\n";
  const std::string too_long(nut::Session::kMaxLineBytes + 1, 'x');
  const std::string longest = "VER" + std::string(nut::Session::kMaxLineBytes - 3, ' ');
  const struct {
    std::string what;
    std::vector<std::string> chunks;
    std::string reply;
    bool open;  // what receive returns at the end
  } rows[] = {
      {"lines in pieces", {"V", "ER\nNET", "VER\n"}, version + "1.3\n", true},
      {"a line not yet ended", {"VER\nNETVER"}, version, true},
      {"CRLF", {"VER\r\nNETVER\r", "\n"}, version + "1.3\n", true},
      {"a carriage return inside a line", {"VER\rNETVER\n"}, "ERR UNKNOWN-COMMAND\n", true},
      {"blank lines", {"\n  \n\t\r\n", "VER\n"}, version, true},
      {"the longest line", {longest + "\n", longest + "\r\n"}, version + version, true},
      {"one byte too many", {longest + " \n", "VER\n"}, "ERR INVALID-ARGUMENT\n" + version, true},
      {"too long, then a good line",
       {too_long + "\nVER\n"},
       "ERR INVALID-ARGUMENT\n" + version,
       true},
      {"too long over many pieces",
       {too_long, too_long, too_long + "VER\n", "VER\n"},
       "ERR INVALID-ARGUMENT\n" + version,
       true},
      {"LOGOUT ends it", {"VER\nLOGOUT\nVER\n", "VER\n"}, version + "OK Goodbye\n", false},
  };
  for (const auto& row : rows) {
    std::string whole;
    for (const std::string& chunk : row.chunks) whole += chunk;
    for (const bool byte_by_byte : {false, true}) {
      Served served;
      nut::Session session(served.server, "127.0.0.1");
      std::string reply;
      bool open = true;
      if (byte_by_byte)
        for (const char c : whole) open = session.receive(std::string_view(&c, 1), reply);
      else
        for (const std::string& chunk : row.chunks) open = session.receive(chunk, reply);
      EXPECT_EQ(reply, row.reply) << row.what << (byte_by_byte ? ", byte by byte" : "");
      EXPECT_EQ(open, row.open) << row.what;
    }
  }
}

TEST(NutSessions, LoginsAndTheForcedShutdownAreSharedAndLogged) {
  Served served;
  const std::string status = "GET VAR ups-1 ups.status\n";
  auto primary = std::make_unique<nut::Session>(served.server, "127.0.0.1");
  nut::Session secondary(served.server, "::1");
  nut::Session guesser(served.server, "10.0.0.9");

  EXPECT_EQ(served.say(*primary, "USERNAME admin\nPASSWORD secret\nLOGIN ups-1\n"), "OK\nOK\nOK\n");
  EXPECT_EQ(served.say(secondary, "USERNAME mon\nPASSWORD watch\nLOGIN ups-1\n"), "OK\nOK\nOK\n");
  EXPECT_EQ(served.say(secondary, "GET NUMLOGINS ups-1\nLIST CLIENT ups-1\nGET NUMLOGINS ups-2\n"),
            "NUMLOGINS ups-1 2\nBEGIN LIST CLIENT ups-1\nCLIENT ups-1 127.0.0.1\n"
            "CLIENT ups-1 ::1\nEND LIST CLIENT ups-1\nNUMLOGINS ups-2 0\n");

  EXPECT_EQ(served.say(secondary, "PRIMARY ups-1\nFSD ups-1\n" + status),
            "ERR ACCESS-DENIED\nERR ACCESS-DENIED\nVAR ups-1 ups.status \"OL\"\n");
  EXPECT_FALSE(served.server.forced_shutdown("ups-1"));
  EXPECT_EQ(served.say(guesser, "USERNAME admin\nPASSWORD hunter2\nFSD ups-1\n"),
            "OK\nOK\nERR ACCESS-DENIED\n");
  EXPECT_EQ(served.say(guesser, "USERNAME x\nPASSWORD y\n"),
            "ERR ALREADY-SET-USERNAME\n"
            "ERR ALREADY-SET-PASSWORD\n");
  nut::Session stranger(served.server, "10.0.0.10");
  EXPECT_EQ(served.say(stranger, "USERNAME \"a\x1b[2Jb\"\nPASSWORD p\nLOGIN ups-1\n"),
            "OK\nOK\nERR ACCESS-DENIED\n");

  EXPECT_EQ(served.say(*primary, "FSD ups-1\n"), "OK FSD-SET\n");
  EXPECT_TRUE(served.server.forced_shutdown("ups-1"));
  EXPECT_FALSE(served.server.forced_shutdown("ups-2"));
  EXPECT_EQ(served.say(secondary, status), "VAR ups-1 ups.status \"OL FSD\"\n");
  EXPECT_NE(served.say(secondary, "LIST VAR ups-1\n").find("ups.status \"OL FSD\"\n"),
            std::string::npos);

  primary.reset();  // the connection dropped without LOGOUT
  EXPECT_EQ(served.server.logins("ups-1"), 1U);
  EXPECT_EQ(served.say(secondary, "LIST CLIENT ups-1\n"),
            "BEGIN LIST CLIENT ups-1\nCLIENT ups-1 ::1\nEND LIST CLIENT ups-1\n");
  EXPECT_EQ(served.say(secondary, "LOGOUT\n"), "OK Goodbye\n");
  EXPECT_EQ(served.server.logins("ups-1"), 0U);
  EXPECT_TRUE(served.server.forced_shutdown("ups-1"));  // latched until the server ends

  // What a stranger gave as its user name is nowhere: it may be a password.
  EXPECT_EQ(served.log, (Words{
                            "judged 127.0.0.1: right",
                            "NUT client 127.0.0.1 logged in to ups-1 as admin",
                            "judged ::1: right",
                            "NUT client ::1 logged in to ups-1 as mon",
                            "judged ::1: right",
                            "NUT client ::1: PRIMARY refused to secondary user mon",
                            "judged ::1: right",
                            "NUT client ::1: FSD refused to secondary user mon",
                            "judged 10.0.0.9: wrong password for user admin",
                            "judged 10.0.0.10: LOGIN refused to an unknown user",
                            "judged 127.0.0.1: right",
                            "NUT client 127.0.0.1 (admin) set forced shutdown on ups-1",
                            "NUT client 127.0.0.1 (admin) disconnected from ups-1",
                            "NUT client ::1 (mon) logged out of ups-1",
                        }));
}

}  // namespace
