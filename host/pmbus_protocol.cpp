#include "host/pmbus_protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "host/host_services.h"

namespace {

namespace frame = ryv::frame;

// How soon a command is written again while the line is connecting.
constexpr auto kConnectRetry = std::chrono::milliseconds(10);

// Beyond the latest start of an answer seen, a frame behind a held one is
// looked for this long more: the host's wake-up and the unit's turnaround
// vary a little from one answer to the next.
constexpr auto kShowMarginChars = 1;
constexpr auto kShowMargin = std::chrono::milliseconds(1);

// No attempt outlasts its answer time-out and the announced frame's own
// time on the line by more than this, whatever the gap time-out.
constexpr auto kMaxAttemptMargin = std::chrono::milliseconds(1000);

// Holds `value` in `variable` for a scope, and `after` once it is left,
// however it is left.
template <class T>
class ScopedValue {
 public:
  ScopedValue(T& variable, T value, T after) : variable_(variable), after_(std::move(after)) {
    variable_ = std::move(value);
  }
  ~ScopedValue() { variable_ = std::move(after_); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& variable_;
  T after_;
};

// The lambdas given, as one visitor of a std::variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string hex_byte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFU);
  return text;
}

}  // namespace

PMBusProtocol::PMBusProtocol() = default;
PMBusProtocol::~PMBusProtocol() = default;

bool PMBusProtocol::InitSetting(const Json::Value& document) {
  ryv::transport::TransportRead read;
  std::vector<SettingFault> unknown;
  const std::optional<SettingFault> fault = ryv::transport::read_transport(document, read, unknown);
  if (fault) {
    std::cerr << "device " << DataId() << ": settings." << fault->path << ": " << fault->why
              << '\n';
    return false;
  }
  // Named as under "transport": "retry", "port.speed".
  for (const SettingFault& member : unknown)
    std::cerr << "device " << DataId() << ": unknown transport setting \""
              << (member.path == "transport" ? "" : member.path.substr(10) + ".") << member.unknown
              << "\" ignored\n";
  settings_ = read.settings;
  // The port's attributes keep their values unless the settings name them.
  if (read.device) port_path = *read.device;
  if (read.baud) baud_rate = *read.baud;
  if (read.parity) parity = *read.parity;
  return true;
}

std::optional<PMBusProtocol::SettingFault> PMBusProtocol::check_settings(
    const Json::Value& document) {
  return ryv::transport::check_settings(document);
}

void PMBusProtocol::set_clock(std::function<Clock::time_point()> clock) { now_ = std::move(clock); }

PMBusProtocol::Clock::time_point PMBusProtocol::now() const { return now_ ? now_() : Clock::now(); }

PMBusProtocol::Clock::duration PMBusProtocol::char_time() const {
  const long bits = 1 + 8 + (parity == PARITY_NONE ? 0 : 1) + 1;
  const long baud = baud_rate > 0 ? baud_rate : 9600;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(bits * 1000000000L / baud));
}

bool PMBusProtocol::IsProcessing() { return command_.has_value(); }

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
  pacing_.command_written(tx_frame_);
  ++command_generation_;
  command_ = Command{.cid1 = cid1, .cid2 = cid2};
  // While an earlier copy's answer may still come it would be taken for
  // this command's; the command goes out once that is settled.
  if (!std::holds_alternative<WaitingForOwedCopies>(phase_)) send_frame();
  return 0;
}

// Every change of phase. The data of the phase left goes with it: a frame
// held, the answers owed, when the attempt ended.
void PMBusProtocol::enter(Phase next, FrameInProgress frame) {
  if (frame == FrameInProgress::kDropped) {
    decoder_.reset();
    frame_shown_at_.reset();
    pacing_.forget_frame();
  }
  phase_ = std::move(next);
}

// The time the phase ends unless a frame comes first. A frame in progress
// ends by its gap time-out, or by the attempt's limit; a frame held is
// taken or dropped by its own, and the phase it came in waits meanwhile.
std::optional<PMBusProtocol::Clock::time_point> PMBusProtocol::phase_deadline() const {
  using Due = std::optional<Clock::time_point>;
  const bool in_frame = decoder_.in_frame();
  return std::visit(
      Overloaded{
          [](const Idle&) -> Due { return std::nullopt; },
          [](const WaitingForOwedCopies& owed) -> Due { return owed.until; },
          [&](const Listening&) -> Due {
            return in_frame ? std::min(gap_limit(), attempt_limit()) : command_->answer_deadline;
          },
          [&](const QuietBeforeRepeat& quiet) -> Due {
            return std::min(in_frame ? gap_limit() : repeat_at(quiet), quiet_limit(quiet));
          },
          [&](const HoldingDuplicate& held) -> Due {
            return in_frame ? gap_limit() : std::min(held_until(held), held_limit(held));
          },
      },
      phase_);
}

// A copy is out: its answer is listened for, a frame is held, or a repeat
// is due.
bool PMBusProtocol::in_attempt() const {
  return !std::holds_alternative<Idle>(phase_) &&
         !std::holds_alternative<WaitingForOwedCopies>(phase_);
}

// The attempt ended, and the line is waited on to fall quiet.
bool PMBusProtocol::in_quiet_wait() const {
  if (std::holds_alternative<QuietBeforeRepeat>(phase_)) return true;
  const auto* held = std::get_if<HoldingDuplicate>(&phase_);
  return held != nullptr && held->attempt_ended;
}

void PMBusProtocol::send_frame() {
  // A command sent while the answer that ended the port's input is being
  // handled finds nothing to flush.
  if (!(in_payload_ && input_drained_)) FlushInput();
  enter(Listening{}, FrameInProgress::kDropped);
  ++sent_generation_;
  ++counters_.commands;
  Command& out = *command_;
  ++out.attempts;
  out.write_retry_at.reset();
  out.refused.clear();
  // A command sent while received bytes are handled goes out at the moment
  // they were read: one clock reading less per exchange.
  out.sent_at = reading_at_ ? *reading_at_ : now();
  if (out.attempts == 1) out.first_sent_at = out.sent_at;
  out.answer_deadline = out.sent_at + std::chrono::milliseconds(settings_.answer_timeout_ms);
  write_command();
}

// The copy of the command that is out, written; a line still connecting
// is tried again shortly, within the same attempt.
void PMBusProtocol::write_command() {
  const int sent = SendData(tx_frame_.data(), tx_frame_.size());
  const bool whole = sent == static_cast<int>(tx_frame_.size());
  if (whole) pacing_.copy_sent(command_->sent_at, char_time());
  if (!whole && port_connecting()) command_->write_retry_at = now() + kConnectRetry;
  services().wire_frame(*this, '>', tx_frame_.data(), tx_frame_.size(),
                        whole               ? "ok"
                        : port_connecting() ? "not sent: connecting"
                                            : "not sent");
}

int PMBusProtocol::process(unsigned char* bytes, unsigned long len) {
  const Clock::time_point arrived = now();
  const ScopedValue<std::optional<Clock::time_point>> reading(reading_at_, arrived, std::nullopt);
  if (len > 0) last_received_ = arrived;
  if (auto* held = std::get_if<HoldingDuplicate>(&phase_); held && len > 0)
    held->bytes_behind = true;
  const unsigned long answers_before = counters_.answers;
  const unsigned char* next = bytes;
  const unsigned char* const end = bytes + len;
  while (next != end) {
    const unsigned long generation = sent_generation_;
    const bool began_before = decoder_.in_frame();
    switch (decoder_.push(next, end)) {
      case frame::Decoder::Event::kNone:
        break;
      case frame::Decoder::Event::kFrame: {
        input_drained_ = read_took_all_ && next == end;
        // A frame that began and ended within one timed read may have
        // begun at any time before it.
        const std::optional<Clock::time_point> shown =
            began_before      ? frame_shown_at_
            : scheduled_read_ ? std::nullopt
                              : std::optional<Clock::time_point>(arrived);
        frame_shown_at_.reset();
        handle_frame(arrived, shown);
        pacing_.frame_ended();
        break;
      }
      case frame::Decoder::Event::kError:
        frame_shown_at_.reset();
        // Something came behind the frame held; taking it could be wrong.
        if (std::holds_alternative<HoldingDuplicate>(phase_)) drop_held();
        ++counters_.bad_frames;
        trace_received(frame::describe(decoder_.error()));
        refuse(frame::describe(decoder_.error()));
        pacing_.frame_ended();
        break;
    }
    if (sent_generation_ != generation) break;  // a command went out: the rest is stale
  }
  if (decoder_.in_frame()) {
    if (!frame_shown_at_) frame_shown_at_ = arrived;
    gap_deadline_ = arrived + std::chrono::milliseconds(settings_.gap_timeout_ms);
    // Only when the port held no more: otherwise the reading goes on now.
    if (read_took_all_)
      pacing_.frame_in_progress(arrived, decoder_.raw_size(), decoder_.announced_chars(),
                                char_time());
  }
  return static_cast<int>(counters_.answers - answers_before);
}

int PMBusProtocol::input_fd() const { return pacing_.rest_due() ? -1 : port_fd(); }

bool PMBusProtocol::is_echo() const {
  return decoder_.raw_size() == tx_frame_.size() &&
         std::memcmp(decoder_.raw(), tx_frame_.data(), tx_frame_.size()) == 0;
}

// The command's characters must leave and the answer's arrive before an
// answer to it can be in; a frame that ends sooner was on its way before.
// 5 % of that is allowed for the two ends' clocks and for when a character
// counts as arrived.
bool PMBusProtocol::before_any_answer(Clock::time_point arrived, std::size_t raw_size) const {
  const auto chars = static_cast<long>(tx_frame_.size() + raw_size);
  return arrived < command_->sent_at + char_time() * (chars * 19) / 20;
}

bool PMBusProtocol::repeats_last_answer() const {
  return !last_answer_repeated_ && last_answer_.size() == decoder_.raw_size() &&
         std::memcmp(decoder_.raw(), last_answer_.data(), last_answer_.size()) == 0;
}

// `shown`: when the frame's first bytes were seen, if that is known.
void PMBusProtocol::handle_frame(Clock::time_point arrived,
                                 std::optional<Clock::time_point> shown) {
  const unsigned char* answer = decoder_.decoded();
  if (auto* owed = std::get_if<WaitingForOwedCopies>(&phase_)) {
    // The answer of another copy of the command just answered.
    ++counters_.duplicates;
    trace_received("duplicate");
    if (--owed->answers <= 0) settle_owed();
    return;
  }
  if (std::holds_alternative<Idle>(phase_)) {
    ++counters_.stray;
    trace_received("no command outstanding");
    return;
  }
  // A frame behind the one held: that one was the last answer again.
  if (std::holds_alternative<HoldingDuplicate>(phase_)) drop_held();
  Command& out = *command_;
  if (decoder_.noise() > 0) out.behind_other = true;
  if (settings_.echo == Echo::kAuto && is_echo()) {
    out.behind_other = true;
    ++counters_.echoes;
    trace_received("echo");
    return;
  }
  // Confirmation: integrity is the decoder's, belonging is checked here.
  if (answer[frame::kAdr] != settings_.address || answer[frame::kCid1] != out.cid1) {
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
    ++out.answered_copies;
    // The unit has answered this copy: it may go again once the line is quiet.
    if (std::holds_alternative<Listening>(phase_)) attempt_failed(why, arrived);
    return;
  }
  if (repeats_last_answer()) {
    if (last_answer_in_time_ && before_any_answer(arrived, decoder_.raw_size())) {
      drop_duplicate();
      return;
    }
    // The same bytes as the last answer, yet they could be this command's
    // (a table whose entries repeat): what this command answered last
    // time tells.
    if (const std::optional<bool> alike_before = pacing_.answered_alike_before()) {
      if (!*alike_before) {
        // It answered otherwise than the command before it: the last
        // answer again. Were it this command's after all (its table
        // changed), the time-out and the repeat bring it again.
        drop_duplicate();
        return;
      }
      if (input_drained_) {
        trace_received("ok");
        take_answer(decoder_.decoded(), decoder_.raw(), decoder_.raw_size(), arrived, shown);
      } else {
        hold(arrived, shown, std::nullopt);  // what follows it in this read decides
      }
      return;
    }
    // The command's first answer: were they the last answer again, this
    // command's own answer would show behind them by clear_at.
    const std::optional<Clock::time_point> clear_at = behind_shows_by(decoder_.raw_size());
    if (clear_at && input_drained_ && arrived >= *clear_at) {
      trace_received("ok");
      take_answer(decoder_.decoded(), decoder_.raw(), decoder_.raw_size(), arrived, shown);
      return;
    }
    hold(arrived, shown, input_drained_ ? clear_at : std::nullopt);
    return;
  }
  trace_received("ok");
  take_answer(decoder_.decoded(), decoder_.raw(), decoder_.raw_size(), arrived, shown);
}

// The frame received is the last answer again; once dropped, the same
// bytes once more are taken as they come.
void PMBusProtocol::drop_duplicate() {
  command_->behind_other = true;
  last_answer_repeated_ = true;
  ++counters_.duplicates;
  trace_received("duplicate");
}

// The frame just received is held: what comes behind it, or the line's
// silence, decides.
void PMBusProtocol::hold(Clock::time_point arrived, std::optional<Clock::time_point> shown,
                         std::optional<Clock::time_point> clear_at) {
  const auto* quiet = std::get_if<QuietBeforeRepeat>(&phase_);
  enter(HoldingDuplicate{
      .decoded =
          std::vector<unsigned char>(decoder_.decoded(), decoder_.decoded() + frame::kMaxDecoded),
      .raw = std::vector<unsigned char>(decoder_.raw(), decoder_.raw() + decoder_.raw_size()),
      .arrived = arrived,
      .shown = shown,
      .clear_at = clear_at,
      .attempt_ended = quiet != nullptr ? std::optional<Clock::time_point>(quiet->attempt_ended)
                                        : std::nullopt});
}

// The phase a held frame came in.
PMBusProtocol::Phase PMBusProtocol::held_in(const HoldingDuplicate& held) {
  if (held.attempt_ended) return QuietBeforeRepeat{.attempt_ended = *held.attempt_ended};
  return Listening{};
}

void PMBusProtocol::drop_held() {
  HoldingDuplicate held = std::move(std::get<HoldingDuplicate>(phase_));
  enter(held_in(held));
  command_->behind_other = true;
  last_answer_repeated_ = true;
  ++counters_.duplicates;
  services().wire_frame(*this, '<', held.raw.data(), held.raw.size(), "duplicate");
}

void PMBusProtocol::take_held() {
  HoldingDuplicate held = std::move(std::get<HoldingDuplicate>(phase_));
  enter(held_in(held));
  services().wire_frame(*this, '<', held.raw.data(), held.raw.size(), "ok");
  take_answer(held.decoded.data(), held.raw.data(), held.raw.size(), held.arrived, held.shown);
}

// When this command's own answer would have begun to show behind a frame
// of `raw_size` characters that is the last answer again, from the starts
// of the last answers on this line; nullopt before any. The unit answers
// within its turnaround of the command's end, and, on a line that paces,
// of the end of the answer again, which came right behind the answer the
// command followed: a unit may answer only once it has sent that.
std::optional<PMBusProtocol::Clock::time_point> PMBusProtocol::behind_shows_by(
    std::size_t raw_size) const {
  if (start_count_ == 0) return std::nullopt;
  const std::size_t kept = std::min(start_count_, kStartsKept);
  const Clock::duration latest = *std::max_element(starts_.begin(), starts_.begin() + kept);
  const std::size_t busy =
      last_answer_in_time_ ? std::max(tx_frame_.size(), raw_size) : tx_frame_.size();
  return command_->sent_at + char_time() * static_cast<long>(busy) + latest +
         char_time() * kShowMarginChars + kShowMargin;
}

// The unit's turnaround shows only in an answer to the one copy sent, in
// its time, with nothing on the line before it: a late answer, or one
// behind another frame or noise, began later for other reasons.
void PMBusProtocol::learn_start(Clock::time_point shown) {
  const Command& out = *command_;
  if (out.attempts != 1 || in_quiet_wait() || out.behind_other) return;
  starts_[start_count_ % kStartsKept] =
      shown - out.sent_at - char_time() * static_cast<long>(tx_frame_.size());
  ++start_count_;
}

// Nothing has come behind the held frame: it is taken when a frame behind
// it would have shown. Bytes behind it, or no start seen yet: once the
// line has been quiet for quiet_ms.
PMBusProtocol::Clock::time_point PMBusProtocol::held_until(const HoldingDuplicate& held) const {
  if (held.clear_at && !held.bytes_behind) return *held.clear_at;
  return std::max(held.arrived, last_received_) + std::chrono::milliseconds(settings_.quiet_ms);
}

// A held frame behind which the line does not fall quiet is dropped.
PMBusProtocol::Clock::time_point PMBusProtocol::held_limit(const HoldingDuplicate& held) const {
  return held.arrived + std::chrono::milliseconds(settings_.answer_timeout_ms);
}

void PMBusProtocol::take_answer(unsigned char* decoded, const unsigned char* raw,
                                std::size_t raw_size, Clock::time_point arrived,
                                std::optional<Clock::time_point> shown) {
  ++counters_.answers;
  const Command& out = *command_;
  const int owed = out.attempts - 1 - out.answered_copies;
  // Kept now: a command sent from process_payload() resets the decoder
  // and replaces the command frame.
  taken_answer_.assign(raw, raw + raw_size);
  pacing_.answer_taken(
      tx_frame_, raw_size,
      last_answer_.size() == raw_size && std::memcmp(last_answer_.data(), raw, raw_size) == 0,
      arrived, scheduled_read_,
      out.attempts == 1 ? std::optional<Clock::time_point>(out.sent_at) : std::nullopt);
  if (shown) learn_start(*shown);
  const bool in_time = !before_any_answer(arrived, raw_size);
  // The other copies' answers may still be on their way: the next command
  // waits for them, or until the last copy's time-out has passed and, as
  // this answer may have been the first copy's, late as it was, until the
  // last copy's answer would be as late. The phase the answer came in goes
  // on should process_payload() reject it.
  std::optional<Phase> answered_in;
  if (owed > 0) {
    answered_in = phase_;
    enter(WaitingForOwedCopies{
        .until = std::max(out.answer_deadline, arrived + (out.sent_at - out.first_sent_at)) +
                 char_time() * static_cast<long>(raw_size) + margin(),
        .answers = owed});
  }

  // Reset() from the round's completion marks it; the flags are cleared
  // however process_payload() leaves.
  struct PayloadCall {
    PMBusProtocol& self;
    PayloadCall(PMBusProtocol& s, unsigned char* frame) : self(s) {
      self.rx_frame = frame;
      self.in_payload_ = true;
      self.round_completed_ = false;
    }
    ~PayloadCall() {
      self.rx_frame = nullptr;
      self.in_payload_ = false;
    }
  };
  const unsigned long generation = command_generation_;
  int result;
  {
    PayloadCall call(*this, decoded);
    result = process_payload();
  }
  const bool next_command = command_generation_ != generation;
  if (next_command || round_completed_ || result != 0) {
    last_answer_.swap(taken_answer_);
    last_answer_repeated_ = false;
    last_answer_in_time_ = in_time;
    if (!next_command) {
      // The round is complete, or nothing more is awaited.
      command_.reset();
      if (!answered_in) enter(Idle{});
    }
    return;
  }
  // Not the answer to this command after all (a stale one, say): listen on.
  if (answered_in) enter(std::move(*answered_in));
  ++counters_.rejected;
  refuse("answer rejected");
}

void PMBusProtocol::refuse(const std::string& why) {
  process_error();
  if (command_) {
    command_->refused = why;
    command_->behind_other = true;
  }
}

void PMBusProtocol::attempt_failed(const std::string& why, Clock::time_point at) {
  Command& out = *command_;
  if (out.attempts > settings_.retries) {
    give_up(why + " after " + std::to_string(out.attempts) + " attempts");
    return;
  }
  enter(QuietBeforeRepeat{.attempt_ended = at});
  out.refused = why;
}

void PMBusProtocol::give_up(const std::string& why) {
  const std::string what = command_name() + ": " + why;
  command_.reset();
  enter(Idle{}, FrameInProgress::kDropped);
  ++fail_count;
  ++counters_.abandoned;
  services().round_abandoned(*this, what);
}

// No more copies' answers are owed: a command that waited goes out.
void PMBusProtocol::settle_owed() {
  if (command_)
    send_frame();
  else
    enter(Idle{});
}

std::string PMBusProtocol::command_name() const {
  return "command " + hex_byte(command_->cid1) + " " + hex_byte(command_->cid2);
}

void PMBusProtocol::trace_received(const std::string& result) {
  services().wire_frame(*this, '<', decoder_.raw(), decoder_.raw_size(), result);
}

void PMBusProtocol::on_readable() {
  pacing_.port_read();  // whatever has come is read now
  const int fd = port_fd();
  if (fd < 0) return;
  unsigned char bytes[512];
  // Bounded, so a line that never falls silent cannot hold the loop.
  for (int reads = 0; reads < 16 && port_fd() == fd; ++reads) {
    const long n = ReadPort(bytes, sizeof bytes);
    ++counters_.reads;
    if (n > 0) {
      // A short read took all the port held; asking again would only hear
      // EAGAIN, and the loop calls again when more arrives.
      const bool took_all = static_cast<std::size_t>(n) < sizeof bytes;
      {
        const ScopedValue<bool> mark(read_took_all_, took_all, false);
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

// Until the rest of a frame is due and read, no gap can be told.
PMBusProtocol::Clock::time_point PMBusProtocol::gap_limit() const {
  const std::optional<Clock::time_point> rest_due = pacing_.rest_due();
  return rest_due ? std::max(gap_deadline_, *rest_due) : gap_deadline_;
}

// A pause of up to a gap time-out inside a frame, but never much.
PMBusProtocol::Clock::duration PMBusProtocol::margin() const {
  return std::min<Clock::duration>(std::chrono::milliseconds(settings_.gap_timeout_ms),
                                   kMaxAttemptMargin);
}

// A frame in progress may take its own time on the line, and the margin,
// past the moment it had to start.
PMBusProtocol::Clock::duration PMBusProtocol::frame_allowance() const {
  const std::size_t chars = std::max(decoder_.announced_chars(), frame::kOverheadChars);
  return char_time() * static_cast<long>(chars) + margin();
}

PMBusProtocol::Clock::time_point PMBusProtocol::attempt_limit() const {
  return command_->answer_deadline + frame_allowance();
}

// A line that does not fall quiet within one more answer time-out gives
// the round up.
PMBusProtocol::Clock::time_point PMBusProtocol::quiet_limit(const QuietBeforeRepeat& quiet) const {
  const Clock::time_point limit =
      quiet.attempt_ended + std::chrono::milliseconds(settings_.answer_timeout_ms);
  return decoder_.in_frame() ? limit + frame_allowance() : limit;
}

PMBusProtocol::Clock::time_point PMBusProtocol::repeat_at(const QuietBeforeRepeat& quiet) const {
  return std::max(quiet.attempt_ended, last_received_) +
         std::chrono::milliseconds(settings_.quiet_ms);
}

std::optional<PMBusProtocol::Clock::time_point> PMBusProtocol::next_deadline() const {
  std::optional<Clock::time_point> due = phase_deadline();
  const auto consider = [&due](std::optional<Clock::time_point> at) {
    if (at && (!due || *at < *due)) due = at;
  };
  consider(pacing_.rest_due());
  if (command_) consider(command_->write_retry_at);
  return due;
}

// The frame in progress is given up: it came too slowly.
void PMBusProtocol::break_frame(const char* why) {
  decoder_.abandon();
  frame_shown_at_.reset();
  pacing_.forget_frame();
  ++counters_.timeouts;
  trace_received(why);
  refuse(why);
}

void PMBusProtocol::on_timer(Clock::time_point now_at) {
  // What arrived while the loop was busy elsewhere is read before anything
  // is decided: a deadline that passed with the answer waiting unread is
  // no time-out.
  if (const auto due = next_deadline(); due && now_at >= *due) {
    if (port_fd() >= 0) {
      const ScopedValue<bool> mark(scheduled_read_, true, false);
      on_readable();
    } else {
      pacing_.port_read();  // the port closed: there is nothing to read
    }
  }
  if (const auto* owed = std::get_if<WaitingForOwedCopies>(&phase_); owed && now_at >= owed->until)
    settle_owed();
  if (!in_attempt()) return;
  Command& out = *command_;
  if (out.write_retry_at && now_at >= *out.write_retry_at) {
    out.write_retry_at.reset();
    if (!in_quiet_wait()) write_command();
  }
  const auto phase_ended = [&] {
    const std::optional<Clock::time_point> due = phase_deadline();
    return due && now_at >= *due;
  };
  const auto line_not_quiet = [&] {
    give_up("the line did not fall quiet after " + std::to_string(out.attempts) + " attempts");
  };
  if (!phase_ended()) return;
  if (const auto* held = std::get_if<HoldingDuplicate>(&phase_)) {
    if (decoder_.in_frame()) {
      break_frame("gap time-out");
      drop_held();
    } else if (now_at >= held_until(*held)) {
      take_held();  // the line stayed quiet behind it: it was this command's answer
      return;
    } else {
      drop_held();  // the line never fell quiet behind it: nothing to go by
    }
    if (!phase_ended()) return;
  }
  // Listening, or quiet before a repeat.
  bool timed_out = false;
  if (decoder_.in_frame()) {
    const auto* quiet = std::get_if<QuietBeforeRepeat>(&phase_);
    const bool too_long = now_at >= (quiet != nullptr ? quiet_limit(*quiet) : attempt_limit());
    const char* why = too_long ? "attempt time-out" : "gap time-out";
    break_frame(why);
    if (too_long) {
      if (quiet != nullptr)
        line_not_quiet();
      else
        attempt_failed(why, now_at);
      return;
    }
    timed_out = true;
    if (!phase_ended()) return;
  }
  if (std::holds_alternative<Listening>(phase_)) {
    if (!timed_out) ++counters_.timeouts;
    attempt_failed(out.refused.empty() ? std::string("no answer") : out.refused, now_at);
    return;
  }
  if (now_at >= repeat_at(std::get<QuietBeforeRepeat>(phase_))) {
    ++counters_.repeats;
    send_frame();
  } else {
    line_not_quiet();
  }
}
