// The NXR UPS driver: one device object per UPS on a serial line.
//
// nxr/ owns what is particular to the NXR: its record (nxr_data.h), the
// device defaults (nxr.cpp), the poll round of 25 command/answer exchanges
// that fills the record (poll_sequence.cpp), the eleven named signals
// (signal_query.cpp), the operator's choice to hand those signals to the
// configurable evaluation (signal_values.cpp) and the 24 built-in status
// rules (status_rules.cpp).
//
// Threads: the host thread that drives the device, one operation at a time.
#pragma once

#include <cstdint>
#include <string>

#include "host/pmbus_protocol.h"
#include "nxr/nxr_data.h"
#include "unidata/uni_data_device.h"

// Publish id of the NXR record.
constexpr int kNxrPublishId = 5124;

class NXR : public UniDataDevice<NXR_Data_t, PMBusProtocol, kNxrPublishId> {
 public:
  NXR();
  ~NXR() override;

  float Get_Value(unsigned int index, const std::string& name) const override;
  bool InitSetting(const Json::Value& settings) override;
  int RefreshStatus() override;
  int process_payload() override;
  void RunCheckThreshold() override;
  void GenJsonData() override;

  // Why a signal query is refused now ("数据未就绪", "数据已超时"); nullptr
  // while the record holds a fresh completed round.
  const char* SignalRefusal() const;

  // Entry (0..10) of the 0xE1 or 0xE2 series being fetched, and the data
  // byte sent with that command; 11 once a round has completed.
  std::uint8_t block_index_;
  // "appSetting": {"signal_values": true}: GenJsonData hands the round's
  // eleven signals to the configurable evaluation. Off unless chosen.
  bool signal_values_;
};
