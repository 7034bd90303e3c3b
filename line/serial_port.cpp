#include "line/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ryv::serial {
namespace {

struct Rate {
  int baud;
  speed_t speed;
};
constexpr Rate kRates[] = {
    {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},     {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

const Rate* find_rate(int baud) {
  for (const Rate& rate : kRates)
    if (rate.baud == baud) return &rate;
  return nullptr;
}

constexpr const char* kInUse = "is in use by another process";

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

bool is_standard_baud(int baud) { return find_rate(baud) != nullptr; }

std::vector<int> standard_bauds() {
  std::vector<int> bauds;
  for (const Rate& rate : kRates) bauds.push_back(rate.baud);
  return bauds;
}

int open_line(const std::string& path, int baud, EnumParity parity, std::string& error) {
  const Rate* rate = find_rate(baud);
  if (rate == nullptr) {
    error = "baud rate " + std::to_string(baud) + " is not a standard rate";
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno == EBUSY ? std::string(kInUse) : failed("open");
    return -1;
  }
  if (::isatty(fd) == 0) {
    error = "not a terminal, so not a serial line";
    ::close(fd);
    return -1;
  }
  // One process per line: a second would take half of every answer. The
  // lock holds for every opener; exclusive mode keeps out all but root.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? std::string(kInUse) : failed("flock");
    ::close(fd);
    return -1;
  }
  ::ioctl(fd, TIOCEXCL);
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    error = failed("tcgetattr");
    ::close(fd);
    return -1;
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  if (parity != PARITY_NONE) {
    tio.c_cflag |= PARENB;
    if (parity == PARITY_ODD) tio.c_cflag |= PARODD;
    tio.c_iflag |= INPCK;  // a character with a parity error reaches the decoder as 0
  }
  // With VMIN 0 a read of an empty line returns 0 even without O_NONBLOCK;
  // with 1 it fails with EAGAIN, and 0 is left to mean a hang-up.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, rate->speed) != 0 || ::cfsetospeed(&tio, rate->speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    error = failed("tcsetattr");
    ::close(fd);
    return -1;
  }
  ::tcflush(fd, TCIOFLUSH);
  return fd;
}

void close_line(int fd) {
  if (fd < 0) return;
  // Exclusive mode outlives this descriptor while another one (a
  // simulator's) holds the terminal open, and would keep this process out
  // when it opens the line again.
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

void flush_input(int fd) {
  if (fd >= 0) ::tcflush(fd, TCIFLUSH);
}

TermiosLine::~TermiosLine() { close(); }

line::Line::Opened TermiosLine::open(const line::Settings& settings, std::string& error) {
  if (fd_ < 0) fd_ = open_line(settings.path, settings.baud, settings.parity, error);
  return fd_ >= 0 ? Opened::kOpen : Opened::kFailed;
}

long TermiosLine::read(unsigned char* bytes, std::size_t n) { return ::read(fd_, bytes, n); }

long TermiosLine::write(const unsigned char* bytes, std::size_t n) {
  return ::write(fd_, bytes, n);
}

void TermiosLine::flush_input() { ryv::serial::flush_input(fd_); }

void TermiosLine::close() {
  close_line(fd_);
  fd_ = -1;
}

}  // namespace ryv::serial
