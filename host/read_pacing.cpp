#include "host/read_pacing.h"

#include <algorithm>

#include "line/frame_codec.h"

ReadPacing::AnswerHistory* ReadPacing::history_of_command() {
  return command_history_ ? &answer_history_[*command_history_] : nullptr;
}

const ReadPacing::AnswerHistory* ReadPacing::history_of_command() const {
  return command_history_ ? &answer_history_[*command_history_] : nullptr;
}

// A round's commands come in the same order every time, so the entry after
// the last one is tried first.
void ReadPacing::command_written(const std::vector<unsigned char>& command) {
  const std::size_t n = answer_history_.size();
  const std::size_t first = command_history_ ? *command_history_ + 1 : 0;
  command_history_.reset();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t at = (first + k) % n;
    if (answer_history_[at].command == command) {
      command_history_ = at;
      return;
    }
  }
}

void ReadPacing::copy_sent(Clock::time_point sent_at, Clock::duration char_time) {
  constexpr unsigned kProbeEvery = 16;
  AnswerHistory* history = history_of_command();
  if (history == nullptr || history->latency_count == 0) return;
  if (++history->sends % kProbeEvery == 0) return;
  const Clock::duration quickest = quickest_answer(*history);
  if (outpaces_line(*history, quickest, char_time)) return;
  rest_due_ = sent_at + quickest + char_time;
}

ReadPacing::Clock::duration ReadPacing::quickest_answer(const AnswerHistory& history) {
  const std::size_t kept = std::min(history.latency_count, AnswerHistory::kLatencies);
  return *std::min_element(history.latencies.begin(), history.latencies.begin() + kept);
}

// An answer complete sooner than both frames' time on the line: the line
// is faster than its speed (a pseudo-terminal, a network), and a frame's
// rest comes at once; such a line is better watched.
bool ReadPacing::outpaces_line(const AnswerHistory& history, Clock::duration quickest,
                               Clock::duration char_time) {
  const auto chars = static_cast<long>(history.command.size() + history.chars);
  return quickest < char_time * (chars * 19) / 20;
}

// The characters still to come take their time on the line; one character
// more allows for when the last counts as arrived.
void ReadPacing::frame_in_progress(Clock::time_point arrived, std::size_t got,
                                   std::size_t announced, Clock::duration char_time) {
  const AnswerHistory* history = history_of_command();
  std::size_t total = announced;
  if (total == 0 && history != nullptr) total = history->chars;
  // Without a size, the end of the header is due, which tells it.
  const bool size_known = total > got;
  if (!size_known) total = std::max(got + 1, ryv::frame::kPosInfo);
  const auto rest = char_time * static_cast<long>(total - got);
  if (size_known)
    rest_estimate_ = arrived + rest;
  else
    rest_estimate_.reset();
  if (history != nullptr && history->latency_count > 0 &&
      outpaces_line(*history, quickest_answer(*history), char_time))
    return;
  rest_due_ = arrived + rest + char_time;
}

void ReadPacing::answer_taken(const std::vector<unsigned char>& command, std::size_t chars,
                              bool alike_before, Clock::time_point arrived, bool timed_read,
                              std::optional<Clock::time_point> single_copy_sent_at) {
  AnswerHistory* history = history_of_command();
  if (history == nullptr) {
    if (answer_history_.size() >= kMaxLearnedCommands) answer_history_.clear();
    history = &answer_history_.emplace_back(AnswerHistory{.command = command});
    command_history_ = answer_history_.size() - 1;
  }
  history->chars = chars;
  history->alike_before = alike_before;
  std::optional<Clock::time_point> complete = rest_estimate_;
  if (!complete && !timed_read) complete = arrived;
  if (!complete || !single_copy_sent_at) return;
  history->latencies[history->latency_count % AnswerHistory::kLatencies] =
      *complete - *single_copy_sent_at;
  ++history->latency_count;
}

std::optional<bool> ReadPacing::answered_alike_before() const {
  const AnswerHistory* history = history_of_command();
  if (history == nullptr) return std::nullopt;
  return history->alike_before;
}
