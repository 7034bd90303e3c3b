#include "host/ryv_device.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <iostream>

#include <boost/date_time/posix_time/conversion.hpp>

#include "host/host_services.h"
#include "line/serial_port.h"
#include "line/tcp_line.h"
#include "line/telnet_line.h"

RyvController::~RyvController() = default;

std::int64_t get_ttime(boost::posix_time::ptime t) {
  if (t.is_special()) return 0;
  // The wall clock's seconds counted as if the zone were UTC; the zone's
  // offset then turns them into Unix seconds.
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  const std::int64_t wall = (t - epoch).total_seconds();
  // Zones change their offset (summer time) only on quarter hours, so one
  // conversion by the C library serves every call in the same quarter hour:
  // mktime re-reads the zone on every call and would cost more than a round.
  constexpr std::int64_t kQuarterHour = 900;
  const std::int64_t window = wall >= 0 ? wall / kQuarterHour : (wall + 1) / kQuarterHour - 1;
  thread_local std::int64_t cached_window = INT64_MIN;
  thread_local std::int64_t cached_offset = 0;
  if (window != cached_window) {
    std::tm parts = boost::posix_time::to_tm(t);
    parts.tm_isdst = -1;  // let the C library decide whether summer time applies
    cached_offset = wall - static_cast<std::int64_t>(std::mktime(&parts));
    cached_window = window;
  }
  return wall - cached_offset;
}

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

bool VDeviceInterface::LoadFromCache(const unsigned char* /*bytes*/, int /*len*/) { return false; }

void VDeviceInterface::RoundDone() {}

RyvVDevice::RyvVDevice() : services_(nullptr) {}
RyvVDevice::~RyvVDevice() = default;

int RyvVDevice::DeviceIoControl(int /*code*/, const void* /*in*/, int /*in_len*/, void* /*out*/,
                                int /*out_len*/, int& returned) {
  returned = 0;
  return -1;  // no control codes are supported
}

bool RyvVDevice::Reset() { return true; }

bool RyvVDevice::InitV(RyvVDevice* parent_device, unsigned int id, const Json::Value& config) {
  if (config.isObject() && config.isMember("device_type") && config["device_type"].isString() &&
      !IsSupportDevice(config["device_type"].asString()))
    return false;
  parent = parent_device;
  data_id = id;
  return true;
}

bool RyvVDevice::Init(std::weak_ptr<RyvController> /*controller*/, unsigned int id,
                      const Json::Value& config) {
  return InitV(nullptr, id, config);
}

bool RyvVDevice::InitSetting(const Json::Value& /*settings*/) { return true; }

bool RyvVDevice::IsSupportDevice(const std::string& type) const { return type == device_type; }

bool RyvVDevice::SendSP(int publish_id, const unsigned char* bytes, unsigned long len, bool flag) {
  return services().publish(*this, publish_id, bytes, len, flag);
}

bool RyvVDevice::SendDelayData(int /*delay*/) { return false; }
bool RyvVDevice::SendDoData(int /*channel*/, char /*value*/) { return false; }
int RyvVDevice::ReadDi(int /*channel*/) { return 0; }
float RyvVDevice::ReadAi(int /*channel*/) { return 0.0F; }

float RyvVDevice::Get_SP_Value(unsigned int index, const std::string& name) {
  return Get_Value(index, name);
}

bool RyvVDevice::SaveDeviceHistory(const unsigned char* bytes, unsigned long len) {
  return services().save_history(*this, bytes, len);
}

bool RyvVDevice::CheckThreshold(const std::string& alarm_id, const std::string& name,
                                const float& value, int level) {
  return services().check_threshold(*this, alarm_id, name, value, level);
}

bool RyvVDevice::CheckThresholdBool(int level, const std::string& signal_key,
                                    const std::string& alarm_id, const std::string& first_text,
                                    const std::string& second_text, bool condition,
                                    unsigned short instance) {
  return services().check_threshold_bool(*this, level, signal_key, alarm_id, first_text,
                                         second_text, condition, instance);
}

bool RyvVDevice::CheckAOReport(const std::string& signal_key, float value) {
  return services().ao_report(*this, signal_key, value);
}

bool RyvVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& values) {
  return services().batch_check(*this, values);
}

void RyvVDevice::set_services(ryv::HostServices* services) { services_ = services; }

ryv::HostServices& RyvVDevice::services() const {
  return services_ != nullptr ? *services_ : ryv::default_services();
}

RyvSPDevice::RyvSPDevice() : line_(std::make_unique<ryv::serial::TermiosLine>()) {}
RyvSPDevice::~RyvSPDevice() { RyvSPDevice::ClosePort(); }

// The port's path says what the line is: tcp://HOST:PORT a device server's
// raw TCP port, rfc2217://HOST:PORT one speaking RFC 2217, anything else a
// serial device.
void RyvSPDevice::ChooseLine() {
  if (!line_from_path_) return;
  const LineKind kind = ryv::line::is_tcp_path(port_path)       ? LineKind::kTcp
                        : ryv::line::is_rfc2217_path(port_path) ? LineKind::kRfc2217
                                                                : LineKind::kSerial;
  if (kind == line_kind_) return;
  line_->close();
  switch (kind) {
    case LineKind::kSerial:
      line_ = std::make_unique<ryv::serial::TermiosLine>();
      break;
    case LineKind::kTcp:
      line_ = std::make_unique<ryv::line::TcpLine>();
      break;
    case LineKind::kRfc2217:
      line_ = std::make_unique<ryv::line::TelnetLine>();
      break;
  }
  line_kind_ = kind;
}

bool RyvSPDevice::Reset() {
  services().reset(*this);
  return true;
}

bool RyvSPDevice::Init(std::weak_ptr<RyvController> owner, unsigned int id,
                       const Json::Value& config) {
  controller = std::move(owner);
  return InitV(nullptr, id, config);
}

int RyvSPDevice::RefreshStatus() {
  services().refresh_status(*this);
  return 1;
}

int RyvSPDevice::process(unsigned char* /*bytes*/, unsigned long /*len*/) { return 0; }
bool RyvSPDevice::IsProcessing() { return false; }
bool RyvSPDevice::IsStalled() { return false; }

int RyvSPDevice::SendData(const unsigned char* bytes, unsigned long len) {
  if (!line_->is_open() && (port_path.empty() || !OpenPort())) return -1;
  unsigned long written = 0;
  while (written < len) {
    const long n = line_->write(bytes + written, len - written);
    if (n > 0) {
      written += static_cast<unsigned long>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the line's buffer is full; the answer time-out repeats the command
    } else {
      PortFailed(std::string("write: ") + std::strerror(errno));
      return -1;
    }
  }
  return static_cast<int>(written);
}

int RyvSPDevice::SendParityData(const unsigned char* bytes, unsigned long len,
                                EnumParity /*parity*/) {
  return SendData(bytes, len);
}

bool RyvSPDevice::OpenPort() {
  using Opened = ryv::line::Line::Opened;
  if (line_->is_open()) return true;
  if (port_path.empty()) {
    ReportPort("no port configured");
    return false;
  }
  ChooseLine();
  // A network line that would not connect is tried again after a back-off
  // (1 s, doubling to 30 s), not at every command: a host polling many
  // units behind a server that is down does not flood it with connections.
  const auto now = std::chrono::steady_clock::now();
  const bool network = line_kind_ != LineKind::kSerial;
  if (network && !port_connecting_ && now < reconnect_at_) {
    errno = 0;
    return false;
  }
  std::string error;
  switch (line_->open({.path = port_path, .baud = baud_rate, .parity = parity}, error)) {
    case Opened::kOpen:
      break;
    case Opened::kPending:
      port_connecting_ = true;
      return false;  // still connecting; the next write asks again
    case Opened::kFailed:
      port_connecting_ = false;
      if (network) {
        reconnect_delay_ = std::min<std::chrono::steady_clock::duration>(reconnect_delay_ * 2,
                                                                         std::chrono::seconds(30));
        if (reconnect_delay_ < std::chrono::seconds(1)) reconnect_delay_ = std::chrono::seconds(1);
        reconnect_at_ = now + reconnect_delay_;
      }
      ReportPort(error);
      return false;
  }
  port_connecting_ = false;
  reconnect_delay_ = {};
  if (port_down_) std::cerr << "port " << port_path << ": reopened\n";
  port_down_ = false;
  port_failure_.clear();
  return true;
}

bool RyvSPDevice::ClosePort() {
  line_->close();
  return true;
}

int RyvSPDevice::port_fd() const { return line_->is_open() ? line_->fd() : -1; }

void RyvSPDevice::set_line(std::unique_ptr<ryv::line::Line> line) {
  line_->close();
  line_ = std::move(line);
  line_from_path_ = false;
}

void RyvSPDevice::FlushInput() { line_->flush_input(); }

long RyvSPDevice::ReadPort(unsigned char* bytes, unsigned long n) {
  const long got = line_->read(bytes, n);
  if (got > 0 && tap_ != nullptr) tap_->received(bytes, static_cast<std::size_t>(got));
  if (got < 0) {
    const int error = errno;
    if (const std::string why = line_->failure(); !why.empty()) PortFailed(why);
    errno = error;
  }
  return got;
}

void RyvSPDevice::PortFailed(const std::string& what) {
  ReportPort(what);
  ClosePort();
}

std::string RyvSPDevice::port_failure() const {
  if (!port_failure_.empty() || !port_connecting_) return port_failure_;
  return PortText("connect: still in progress");
}

std::string RyvSPDevice::PortText(const std::string& what) const {
  return "port " + (port_path.empty() ? std::string("(none)") : port_path) + ": " + what;
}

void RyvSPDevice::ReportPort(const std::string& what) {
  port_failure_ = PortText(what);
  if (port_down_) return;
  port_down_ = true;
  std::cerr << port_failure_ << '\n';
}
