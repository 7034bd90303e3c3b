#include "line/telnet_line.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ryv::line {

Line::Opened TelnetLine::open(const Settings& settings, std::string& error) {
  if (tcp_.is_open()) return Opened::kOpen;
  const Opened opened = tcp_.open(settings, error);
  if (opened != Opened::kOpen) return opened;
  decoder_.reset();
  failure_.clear();
  data_.clear();
  data_at_ = 0;
  if (!send_all(telnet::opening(settings.baud, settings.parity))) {
    error = std::string("write: ") + std::strerror(errno);
    tcp_.close();
    return Opened::kFailed;
  }
  return Opened::kOpen;
}

// Decodes until `n` bytes of data wait or the socket holds no more, so that
// a short read still means what it means on a serial port: the line held
// no more (the transport skips the input flush on it). Bounded by
// kReadPerCall raw bytes, so a server that sends commands without end
// cannot hold the caller: what is left waits for the next read.
long TelnetLine::read(unsigned char* bytes, std::size_t n) {
  if (data_at_ == data_.size()) {
    data_.clear();
    data_at_ = 0;
  }
  if (negotiated_without_end()) return -1;  // in what flush_input() took
  std::size_t taken = 0;
  while (data_.size() - data_at_ < n && taken < kReadPerCall) {
    unsigned char received[512];
    const std::size_t want = std::min(sizeof received, n - (data_.size() - data_at_));
    const long got = tcp_.read(received, want);
    if (got <= 0) {
      if (data_at_ < data_.size()) break;  // the hang-up or EAGAIN shows at the next read
      return got;
    }
    taken += static_cast<std::size_t>(got);
    decoder_.push(received, static_cast<std::size_t>(got), data_);
    if (negotiated_without_end()) return -1;
    if (const auto replies = decoder_.take_replies(); !replies.empty()) send_all(replies);
    if (static_cast<std::size_t>(got) < want) break;
  }
  if (data_at_ == data_.size()) {
    errno = EAGAIN;  // Telnet's commands alone
    return -1;
  }
  const std::size_t k = std::min(n, data_.size() - data_at_);
  std::memcpy(bytes, data_.data() + data_at_, k);
  data_at_ += k;
  return static_cast<long>(k);
}

long TelnetLine::write(const unsigned char* bytes, std::size_t n) {
  out_.clear();
  telnet::escape(bytes, n, out_);
  // A command is a few tens of bytes: it goes whole or, with the socket
  // full, not at all.
  const long sent = tcp_.write(out_.data(), out_.size());
  if (sent < 0) return -1;
  if (static_cast<std::size_t>(sent) < out_.size()) {
    std::vector<unsigned char> rest(out_.begin() + sent, out_.end());
    if (!send_all(rest)) return -1;
  }
  return static_cast<long>(n);
}

bool TelnetLine::negotiated_without_end() {
  if (decoder_.negotiation_bytes() <= telnet::kMaxNegotiationBytes) return false;
  failure_ = "the device server sent more than " + std::to_string(telnet::kMaxNegotiationBytes) +
             " bytes of Telnet negotiation; connection dropped";
  close();
  errno = EPROTO;
  return true;
}

bool TelnetLine::send_all(const std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  for (int tries = 0; done < bytes.size() && tries < 100; ++tries) {
    const long sent = tcp_.write(bytes.data() + done, bytes.size() - done);
    if (sent > 0)
      done += static_cast<std::size_t>(sent);
    else if (sent < 0 && errno != EAGAIN && errno != EINTR)
      return false;
  }
  return done == bytes.size();
}

void TelnetLine::flush_input() {
  // What waits on the socket may hold the server's commands: they are
  // still answered, the data among them dropped.
  std::vector<unsigned char> dropped;
  unsigned char received[512];
  for (int reads = 0; reads < 16; ++reads) {
    const long got = tcp_.read(received, sizeof received);
    if (got <= 0) break;
    decoder_.push(received, static_cast<std::size_t>(got), dropped);
  }
  if (const auto replies = decoder_.take_replies(); !replies.empty()) send_all(replies);
  data_.clear();
  data_at_ = 0;
}

void TelnetLine::close() {
  tcp_.close();
  data_.clear();
  data_at_ = 0;
}

}  // namespace ryv::line
