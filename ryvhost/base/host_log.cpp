#include "ryvhost/base/host_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ostream>
#include <string>

#include "ryvhost/base/text_format.h"

namespace ryvhost {
namespace {

struct PriorityName {
  Priority priority;
  std::string_view name;
};
constexpr PriorityName kPriorityNames[] = {{Priority::error, "error"},
                                           {Priority::warning, "warning"},
                                           {Priority::notice, "notice"},
                                           {Priority::info, "info"},
                                           {Priority::debug, "debug"}};

// A whole decimal number of `text`; none when anything else is there.
std::optional<std::uintmax_t> whole_number(std::string_view text) {
  std::uintmax_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say so
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<Priority> priority_named(std::string_view name) {
  for (const PriorityName& p : kPriorityNames)
    if (p.name == name) return p.priority;
  return std::nullopt;
}

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::string_view value(journal_stream);
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = whole_number(value.substr(0, colon));
  const auto inode = whole_number(value.substr(colon + 1));
  struct stat st {};
  if (!device || !inode || ::fstat(fd, &st) != 0) return false;
  return *device == static_cast<std::uintmax_t>(st.st_dev) &&
         *inode == static_cast<std::uintmax_t>(st.st_ino);
}

HostLog::HostLog(std::ostream& out, LogSettings settings)
    : write_([&out](std::string_view line) { out << line << std::flush; }), settings_(settings) {}

HostLog::HostLog(int fd, LogSettings settings)
    : write_([fd](std::string_view line) { write_all(fd, line); }), settings_(settings) {}

void HostLog::unit(Priority priority, std::string_view name, std::uint32_t data_id,
                   std::string_view message) {
  if (priority > settings_.level) return;
  std::string text(name);
  text += " (data id ";
  text += std::to_string(data_id);
  text += "): ";
  text += message;
  line(priority, text);
}

void HostLog::line(Priority priority, std::string_view message) {
  if (priority > settings_.level) return;
  std::string text;
  if (settings_.journal) {
    text += '<';
    text += static_cast<char>('0' + static_cast<int>(priority));
    text += '>';
  }
  text += "ryvhost: ";
  // Messages carry texts of the devices, their rule files and clients: a
  // line end in one must not begin a line of its own in the journal.
  append_visible(text, message);
  text += '\n';
  // One write per line, so that the watchdog's lines never split the host's.
  const std::lock_guard<std::mutex> lock(mutex_);
  if (sink_ != nullptr) text = sink_->take(priority, text);
  if (!text.empty()) write_(text);
}

void HostLog::divert(HostLineSink* sink) {
  const std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink;
}

}  // namespace ryvhost
