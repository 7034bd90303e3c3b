#include "host/pmbus_protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>

#include "host/host_services.h"
#include "host/serial_port.h"

namespace {

namespace frame = ryv::frame;

struct IntSetting {
  const char* name;
  int low;
  int high;
  int PMBusProtocol::Settings::*field;
};
constexpr IntSetting kIntSettings[] = {
    {"address", 0, 255, &PMBusProtocol::Settings::address},
    {"version", 0, 255, &PMBusProtocol::Settings::version},
    {"answer_timeout_ms", 1, 60000, &PMBusProtocol::Settings::answer_timeout_ms},
    {"gap_timeout_ms", 1, 10000, &PMBusProtocol::Settings::gap_timeout_ms},
    {"retries", 0, 10, &PMBusProtocol::Settings::retries},
};

struct ParityName {
  const char* name;
  EnumParity parity;
};
constexpr ParityName kParities[] = {
    {"none", PARITY_NONE}, {"odd", PARITY_ODD}, {"even", PARITY_EVEN}};

constexpr const char* kPortMembers[] = {"device", "baud", "parity"};

// One settings document being read; the first error is reported on stderr.
class SettingsReader {
 public:
  explicit SettingsReader(std::uint32_t data_id) : data_id_(data_id) {}

  bool fail(const std::string& what) {
    std::cerr << "device " << data_id_ << ": transport setting " << what << '\n';
    return false;
  }
  void warn_unknown(const Json::Value& object, const std::set<std::string>& known,
                    const std::string& prefix) {
    for (const std::string& name : object.getMemberNames())
      if (known.count(name) == 0)
        std::cerr << "device " << data_id_ << ": unknown transport setting \"" << prefix << name
                  << "\" ignored\n";
  }
  bool read_int(const Json::Value& value, const std::string& name, int low, int high, int& out) {
    if (!value.isIntegral()) {
      Json::StreamWriterBuilder compact;
      compact["indentation"] = "";
      return fail("\"" + name + "\" must be a whole number, not " + Json::writeString(compact, value));
    }
    const Json::Int64 v = value.asInt64();
    if (v < low || v > high)
      return fail("\"" + name + "\" is " + std::to_string(v) + ", outside " +
                  std::to_string(low) + ".." + std::to_string(high));
    out = static_cast<int>(v);
    return true;
  }

 private:
  std::uint32_t data_id_;
};

std::string hex_byte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFU);
  return text;
}

}  // namespace

PMBusProtocol::PMBusProtocol() = default;
PMBusProtocol::~PMBusProtocol() = default;

bool PMBusProtocol::InitSetting(const Json::Value& document) {
  if (!document.isObject() || !document.isMember("transport")) {
    settings_ = Settings{};
    return true;
  }
  SettingsReader reader(DataId());
  const Json::Value& transport = document["transport"];
  if (!transport.isObject()) return reader.fail("\"transport\" must be an object");

  Settings next;
  std::set<std::string> known{"port"};
  for (const IntSetting& rule : kIntSettings) {
    known.insert(rule.name);
    if (transport.isMember(rule.name) &&
        !reader.read_int(transport[rule.name], rule.name, rule.low, rule.high, next.*rule.field))
      return false;
  }
  reader.warn_unknown(transport, known, "");

  // The port's attributes keep their values unless the settings name them.
  std::string path = port_path;
  int baud = baud_rate;
  EnumParity line_parity = parity;
  if (transport.isMember("port")) {
    const Json::Value& port = transport["port"];
    if (!port.isObject()) return reader.fail("\"port\" must be an object");
    reader.warn_unknown(port, {std::begin(kPortMembers), std::end(kPortMembers)}, "port.");
    if (port.isMember("device")) {
      if (!port["device"].isString()) return reader.fail("\"port.device\" must be a path");
      path = port["device"].asString();
    }
    if (port.isMember("baud")) {
      if (!reader.read_int(port["baud"], "port.baud", 1200, 115200, baud)) return false;
      if (!ryv::serial::is_standard_baud(baud))
        return reader.fail("\"port.baud\" is " + std::to_string(baud) +
                           ", not a standard rate (1200, 1800, 2400, 4800, 9600, 19200, 38400, "
                           "57600, 115200)");
    }
    if (port.isMember("parity")) {
      const Json::Value& value = port["parity"];
      const ParityName* found = nullptr;
      for (const ParityName& entry : kParities)
        if (value.isString() && value.asString() == entry.name) found = &entry;
      if (found == nullptr)
        return reader.fail("\"port.parity\" must be \"none\", \"odd\" or \"even\"");
      line_parity = found->parity;
    }
  }
  settings_ = next;
  port_path = path;
  baud_rate = baud;
  parity = line_parity;
  return true;
}

void PMBusProtocol::set_clock(std::function<Clock::time_point()> clock) { now_ = std::move(clock); }

PMBusProtocol::Clock::time_point PMBusProtocol::now() const {
  return now_ ? now_() : Clock::now();
}

bool PMBusProtocol::IsProcessing() { return outstanding_.has_value(); }

bool PMBusProtocol::Reset() {
  if (in_payload_) round_completed_ = true;
  return RyvSPDevice::Reset();
}

void PMBusProtocol::process_error() {}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2) {
  return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2,
                                   const unsigned char* data, int n) {
  if (n < 0 || static_cast<std::size_t>(n) > frame::kMaxInfoBytes || (n > 0 && data == nullptr))
    return -1;
  services().command(*this, cid1, cid2, data, n);
  const frame::Header header{.ver = static_cast<std::uint8_t>(settings_.version),
                             .adr = static_cast<std::uint8_t>(settings_.address),
                             .cid1 = cid1,
                             .cid2 = cid2};
  frame::encode(header, data, static_cast<std::size_t>(n), tx_frame_);
  outstanding_ = Outstanding{.cid1 = cid1, .cid2 = cid2};
  send_frame();
  return 0;
}

void PMBusProtocol::send_frame() {
  // A command sent while the answer that ended the port's input is being
  // handled finds nothing to flush.
  if (!(in_payload_ && input_drained_)) FlushInput();
  decoder_.reset();
  ++sent_generation_;
  ++counters_.commands;
  ++outstanding_->attempts;
  outstanding_->answer_deadline = now() + std::chrono::milliseconds(settings_.answer_timeout_ms);
  const int sent = SendData(tx_frame_.data(), tx_frame_.size());
  services().wire_frame(*this, '>', tx_frame_.data(), tx_frame_.size(),
                        sent == static_cast<int>(tx_frame_.size()) ? "ok" : "not sent");
}

int PMBusProtocol::process(unsigned char* bytes, unsigned long len) {
  const Clock::time_point arrived = now();
  const unsigned long answers_before = counters_.answers;
  const unsigned char* next = bytes;
  const unsigned char* const end = bytes + len;
  while (next != end) {
    const unsigned long generation = sent_generation_;
    switch (decoder_.push(next, end)) {
      case frame::Decoder::Event::kNone:
        break;
      case frame::Decoder::Event::kFrame:
        input_drained_ = read_took_all_ && next == end;
        handle_frame();
        break;
      case frame::Decoder::Event::kError:
        ++counters_.bad_frames;
        trace_received(frame::describe(decoder_.error()));
        refuse(frame::describe(decoder_.error()));
        break;
    }
    if (sent_generation_ != generation) break;  // a command went out: the rest is stale
  }
  if (decoder_.in_frame()) gap_deadline_ = arrived + std::chrono::milliseconds(settings_.gap_timeout_ms);
  return static_cast<int>(counters_.answers - answers_before);
}

void PMBusProtocol::handle_frame() {
  const unsigned char* answer = decoder_.decoded();
  if (!outstanding_) {
    ++counters_.stray;
    trace_received("no command outstanding");
    return;
  }
  // Confirmation: integrity is the decoder's, belonging is checked here.
  if (answer[frame::kAdr] != settings_.address || answer[frame::kCid1] != outstanding_->cid1) {
    ++counters_.unconfirmed;
    const std::string why = "answer of address " + hex_byte(answer[frame::kAdr]) + " CID1 " +
                            hex_byte(answer[frame::kCid1]);
    trace_received(why);
    refuse(why);
    return;
  }
  if (answer[frame::kRtn] != 0) {
    ++counters_.rtn_errors;
    const std::string why = "RTN " + hex_byte(answer[frame::kRtn]);
    trace_received(why);
    refuse(why);
    return;
  }
  trace_received("ok");
  ++counters_.answers;

  // Reset() from the round's completion marks it; the flags are cleared
  // however process_payload() leaves.
  struct PayloadCall {
    PMBusProtocol& self;
    explicit PayloadCall(PMBusProtocol& s) : self(s) {
      self.rx_frame = self.decoder_.decoded();
      self.in_payload_ = true;
      self.round_completed_ = false;
    }
    ~PayloadCall() {
      self.rx_frame = nullptr;
      self.in_payload_ = false;
    }
  };
  const unsigned long generation = sent_generation_;
  int result;
  {
    PayloadCall call(*this);
    result = process_payload();
  }
  if (sent_generation_ != generation) return;  // accepted: the next command is out
  if (round_completed_ || result != 0) {
    outstanding_.reset();  // the round is complete, or nothing more is awaited
    return;
  }
  ++counters_.rejected;
  attempt_failed("answer rejected");
}

void PMBusProtocol::refuse(const std::string& why) {
  process_error();
  if (outstanding_) attempt_failed(why);
}

void PMBusProtocol::attempt_failed(const std::string& why) {
  if (outstanding_->attempts <= settings_.retries) {
    ++counters_.repeats;
    send_frame();
    return;
  }
  const std::string what = command_name() + ": " + why + " after " +
                           std::to_string(outstanding_->attempts) + " attempts";
  outstanding_.reset();
  decoder_.reset();
  ++fail_count;
  ++counters_.abandoned;
  services().round_abandoned(*this, what);
}

std::string PMBusProtocol::command_name() const {
  return "command " + hex_byte(outstanding_->cid1) + " " + hex_byte(outstanding_->cid2);
}

void PMBusProtocol::trace_received(const std::string& result) {
  services().wire_frame(*this, '<', decoder_.raw(), decoder_.raw_size(), result);
}

void PMBusProtocol::on_readable() {
  const int fd = port_fd();
  if (fd < 0) return;
  unsigned char bytes[512];
  // Bounded, so a line that never falls silent cannot hold the loop.
  for (int reads = 0; reads < 16 && port_fd() == fd; ++reads) {
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n > 0) {
      // A short read took all the port held; asking again would only hear
      // EAGAIN, and the loop calls again when more arrives.
      const bool took_all = static_cast<std::size_t>(n) < sizeof bytes;
      {
        // Cleared however process() leaves.
        struct ReadTookAll {
          bool& flag;
          ReadTookAll(bool& f, bool value) : flag(f) { flag = value; }
          ~ReadTookAll() { flag = false; }
        } mark(read_took_all_, took_all);
        process(bytes, static_cast<unsigned long>(n));
      }
      if (took_all) return;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      PortFailed(n == 0 ? std::string("hung up") : std::string("read: ") + std::strerror(errno));
      return;
    }
  }
}

std::optional<PMBusProtocol::Clock::time_point> PMBusProtocol::next_deadline() const {
  if (!outstanding_) return std::nullopt;
  return decoder_.in_frame() ? gap_deadline_ : outstanding_->answer_deadline;
}

void PMBusProtocol::on_timer(Clock::time_point now_at) {
  if (!outstanding_) return;
  if (decoder_.in_frame()) {
    if (now_at < gap_deadline_) return;
    decoder_.abandon();
    ++counters_.timeouts;
    trace_received("gap time-out");
    refuse("gap time-out");
    return;
  }
  if (now_at < outstanding_->answer_deadline) return;
  ++counters_.timeouts;
  attempt_failed("no answer");
}
