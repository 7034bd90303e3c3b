#include "host/pmbus_protocol.h"

#include "host/host_services.h"

PMBusProtocol::PMBusProtocol() = default;
PMBusProtocol::~PMBusProtocol() = default;

bool PMBusProtocol::InitSetting(const Json::Value& /*settings*/) { return true; }

int PMBusProtocol::process(unsigned char* /*bytes*/, unsigned long /*len*/) { return 0; }

void PMBusProtocol::process_error() {}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2) {
  return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2,
                                   const unsigned char* data, int n) {
  services().command(*this, cid1, cid2, data, n);
  return 0;
}

void PMBusProtocol::on_readable() {}

std::optional<PMBusProtocol::Clock::time_point> PMBusProtocol::next_deadline() const {
  return std::nullopt;
}

void PMBusProtocol::on_timer(Clock::time_point /*now*/) {}
