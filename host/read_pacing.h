// Reading a line at its pace: when the rest of a frame in progress is due,
// and, after a command whose last answers came at the line's pace, when
// its whole answer is.
//
// Owns what the last answers to each command (its frame as sent) were
// like: their size, to know when an answer's rest is due before its
// LENGTH is in; how long after the command they were complete, to sleep
// through a whole answer on a line that paces it; and whether the last one
// was byte for byte the answer taken before it, which the transport's
// duplicate rule reads. Used by PMBusProtocol, which leaves the port
// unwatched until rest_due() and reads it then.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

class ReadPacing {
 public:
  using Clock = std::chrono::steady_clock;

  // A command written, `command` its frame: what its last answers were
  // like is looked up, once per command and not per look.
  void command_written(const std::vector<unsigned char>& command);
  // A copy of it went out whole at `sent_at`. After a command whose
  // answers came at the line's pace, the port is read when the quickest of
  // the last of them was complete; one send in 16 is watched instead, so
  // that a unit grown quicker is noticed.
  void copy_sent(Clock::time_point sent_at, Clock::duration char_time);
  // A read at `arrived` took all the port held and left a frame in
  // progress of `got` characters, which its LENGTH announces as
  // `announced` (0 until it is in): its rest is due after its own time on
  // the line.
  void frame_in_progress(Clock::time_point arrived, std::size_t got, std::size_t announced,
                         Clock::duration char_time);
  // The frame in progress ended: taken, refused or broken off.
  void frame_ended() { rest_estimate_.reset(); }
  // The port is read now, or closed: nothing is due from it until a read
  // says so.
  void port_read() { rest_due_.reset(); }
  // No frame is in progress, nor is the rest of one due: a copy went out,
  // or the round was given up.
  void forget_frame() {
    rest_due_.reset();
    rest_estimate_.reset();
  }
  // An answer of `chars` characters to `command` (the command written),
  // taken from a read at `arrived`; `alike_before`: byte for byte the
  // answer taken before it. When it was complete is known from a read that
  // found it partial, or from the port's own wake-up; a timed read
  // (`timed_read`) that found it whole tells only that it was complete by
  // then. `single_copy_sent_at`: when the command was sent, if only once;
  // after repeats the copy it answered is not known.
  void answer_taken(const std::vector<unsigned char>& command, std::size_t chars, bool alike_before,
                    Clock::time_point arrived, bool timed_read,
                    std::optional<Clock::time_point> single_copy_sent_at);

  // When the rest of the frame in progress (or, after a command, its
  // answer) is due; the port is not watched until then.
  std::optional<Clock::time_point> rest_due() const { return rest_due_; }
  // Whether the last answer to the command written was byte for byte the
  // answer taken before it (an entry of a table alike the entry before);
  // nothing before its first answer.
  std::optional<bool> answered_alike_before() const;

  // Distinct commands remembered; past it, the memory starts afresh.
  static constexpr std::size_t kMaxLearnedCommands = 64;

 private:
  struct AnswerHistory {
    static constexpr std::size_t kLatencies = 8;
    std::vector<unsigned char> command;
    std::size_t chars = 0;
    std::array<Clock::duration, kLatencies> latencies{};
    std::size_t latency_count = 0;  // measured so far, at most kLatencies kept
    unsigned sends = 0;
    bool alike_before = false;
  };

  AnswerHistory* history_of_command();
  const AnswerHistory* history_of_command() const;
  static Clock::duration quickest_answer(const AnswerHistory& history);
  static bool outpaces_line(const AnswerHistory& history, Clock::duration quickest,
                            Clock::duration char_time);

  std::vector<AnswerHistory> answer_history_;
  std::optional<std::size_t> command_history_;  // the entry of the command written, if any
  std::optional<Clock::time_point> rest_due_;
  // When the frame in progress was due to be complete, from the last read
  // that found it partial; unset while none was.
  std::optional<Clock::time_point> rest_estimate_;
};
