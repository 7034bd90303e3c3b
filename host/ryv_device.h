// Host device framework: the base classes every device plug-in builds on.
//
// host/ owns the framework side of a device: the class chain
// VDeviceInterface <- RyvVDevice <- RyvSPDevice <- PMBusProtocol, the
// provider interfaces a plug-in exports, the records the host keeps for a
// device, the wall-clock encoding `get_ttime`, and the routing of every host
// operation to a ryv::HostServices object (host_services.h) that decides what
// an alarm report, a publish or a history save does. The serial line below
// it (codec, port, wire trace) is line/'s, built into the same libryv.so.
//
// Virtual operations are declared in the host's fixed order; plug-ins are
// compiled against this order and the host calls through these slots, so
// never reorder, insert or remove a virtual here.
//
// Threads: the framework starts none. One host thread drives a device; the
// poll path, cache restore and signal query of one device never run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/json.h>

#include "line/line.h"

namespace ryv {
class HostServices;
}

// The host's controller of a site; devices keep only a weak reference.
class RyvController {
 public:
  virtual ~RyvController();
};

// One rule check, as collected for the host's batch check.
struct rule_value {
  std::string signal_key;
  std::string alarm_id;
  std::string text;
  std::string desc;
  int level = 0;
  float value = 0.0F;
  bool condition = false;
  unsigned short instance = 0;
};

// The host's clock encoding: seconds since the Unix epoch, reading `t` as
// local wall-clock time (as second_clock::local_time() yields it). Returns 0
// for a ptime that is not a date-time. Inverse: localtime_r() of the value.
std::int64_t get_ttime(boost::posix_time::ptime t);

class RyvVDevice;

// Root interface of every device the host drives.
class VDeviceInterface {
 public:
  VDeviceInterface();
  VDeviceInterface(const VDeviceInterface&) = delete;
  VDeviceInterface& operator=(const VDeviceInterface&) = delete;

  // Value of a named signal. The base answers nothing.
  virtual float Get_Value(unsigned int /*index*/, const std::string& /*name*/) const {
    throw std::out_of_range("数据未就绪");
  }
  // The same as the byte form; embedded zero bytes are part of the record.
  virtual bool LoadFromCache(const std::string& bytes) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()));
  }
  // Restores a cached record. The base keeps no record and refuses.
  virtual bool LoadFromCache(const unsigned char* bytes, int len);
  virtual std::uint32_t DataId() const { return data_id; }
  virtual const std::string& DeviceType() const { return device_type; }
  virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                              int& returned) = 0;
  // End of a poll round; the base has nothing to complete.
  virtual void RoundDone();
  virtual bool UseControllerDb() { return use_controller_db; }
  virtual ~VDeviceInterface();

  std::uint32_t data_id = 0;
  std::string device_type;
  bool use_controller_db = false;
};

// A device of the host: alarm reporting, publishing, history.
class RyvVDevice : public VDeviceInterface {
 public:
  // Report settings of one analog signal (see CheckAOReport of a data device).
  // Only the switches have initialisers, so a default-initialised record sets
  // them alone while a map-created (value-initialised) one is all zero.
  struct BAOSetting {
    bool abs_on = false;
    float abs_delta;
    bool pct_on = false;
    float pct_delta;
    bool period_on = false;
    float period_minutes;
    std::uint32_t last_time;  // seconds since the Unix epoch
    float last_value;
  };

  RyvVDevice();
  ~RyvVDevice() override;

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& returned) override;
  virtual bool Reset();
  // Sets the data id; refuses a configured "device_type" this device does not support.
  virtual bool InitV(RyvVDevice* parent, unsigned int id, const Json::Value& config);
  virtual bool Init(std::weak_ptr<RyvController> controller, unsigned int id,
                    const Json::Value& config);
  virtual bool InitSetting(const Json::Value& settings);
  virtual bool IsSupportDevice(const std::string& type) const;
  virtual std::shared_ptr<RyvVDevice> GetChildVDevice(unsigned int /*index*/) { return {}; }
  virtual std::vector<std::shared_ptr<RyvVDevice>> GetAllChildVDevices() { return {}; }
  virtual bool SendSP(int publish_id, const unsigned char* bytes, unsigned long len, bool flag);
  virtual bool SendDelayData(int delay);
  virtual bool SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual float Get_SP_Value(unsigned int index, const std::string& name);

  bool SaveDeviceHistory(const unsigned char* bytes, unsigned long len);
  bool CheckThreshold(const std::string& alarm_id, const std::string& name, const float& value,
                      int level);
  bool CheckThresholdBool(int level, const std::string& signal_key, const std::string& alarm_id,
                          const std::string& first_text, const std::string& second_text,
                          bool condition, unsigned short instance);
  bool CheckAOReport(const std::string& signal_key, float value);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& values);

  // Where this device's host operations go. REQUIRES: `services` outlives the
  // device or is replaced before it goes; nullptr restores the default.
  void set_services(ryv::HostServices* services);
  ryv::HostServices& services() const;

  std::map<std::string, BAOSetting> bao_settings;
  std::uint16_t rule_seq = 0;
  boost::posix_time::ptime round_time;  // not_a_date_time until a round completes
  bool data_ready = false;
  std::vector<rule_value> rule_values;
  bool alarm_flag = false;
  std::map<std::string, int> alarm_levels;
  std::map<std::string, float> alarm_thresholds;
  std::uint8_t device_option = 0;
  RyvVDevice* parent = nullptr;

 private:
  ryv::HostServices* services_;
};

// A device on a serial line.
class RyvSPDevice : public RyvVDevice {
 public:
  RyvSPDevice();
  ~RyvSPDevice() override;

  bool Reset() override;
  bool Init(std::weak_ptr<RyvController> controller, unsigned int id,
            const Json::Value& config) override;
  // Starts a poll round; the base only tells the host services.
  virtual int RefreshStatus();
  // Received bytes; the base has no protocol and drops them.
  virtual int process(unsigned char* bytes, unsigned long len);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  // Writes to the port, opening it first when it is closed; the number of
  // bytes written, or -1 when the port is not open or failed.
  virtual int SendData(const unsigned char* bytes, unsigned long len);
  virtual int SendParityData(const unsigned char* bytes, unsigned long len, EnumParity parity);
  // Opens `port_path` raw at `baud_rate`, 8 data bits, `parity`, 1 stop bit,
  // non-blocking. True when open; a failure is reported on standard error
  // with the path and the cause, once until the port works again.
  virtual bool OpenPort();
  virtual bool ClosePort();

  // The open port's file descriptor for the host loop; -1 while closed.
  int port_fd() const;
  // True while the port's line is connecting (a network line): a write
  // now fails, one shortly after may not.
  bool port_connecting() const { return port_connecting_; }
  // The port's last failure as reported ("port /dev/ttyUSB0: open: No such
  // file or directory"), kept for the host, which sees standard error only
  // as the device's log; empty once the port opens again. While a network
  // line's connect is under way and none failed since the port last
  // worked, that connect is the port's trouble: "port tcp://ups-7:4001:
  // connect: still in progress" (a round may give up on its commands
  // before the line's connect time-out).
  std::string port_failure() const;

  // The line the port opens on: chosen by port_path at each open (a
  // tcp://HOST:PORT path is a device server's raw TCP port, an
  // rfc2217://HOST:PORT one speaking RFC 2217, any other a serial
  // device), unless set_line() gave one (an in-memory line in
  // tests). port_path, baud_rate and parity are handed to it at every
  // open. The device owns it; the reference holds until set_line() or the
  // device's end.
  ryv::line::Line& line() const { return *line_; }
  // Closes the current line and takes `line` in its place. REQUIRES: not null.
  void set_line(std::unique_ptr<ryv::line::Line> line);
  // Hands every byte read from the line, whichever line it is, to `tap`
  // (a wire log); nullptr, the default, hands nothing. Not owned.
  void set_tap(ryv::line::Tap* tap) { tap_ = tap; }

  int baud_rate = 9600;
  int fail_count = 0;
  EnumParity parity = PARITY_NONE;
  std::string port_path;
  std::weak_ptr<RyvController> controller;

 protected:
  // Drops the port's unread input (nothing when closed).
  void FlushInput();
  // Reads what the open port holds, as ::read: the bytes read, 0 at a
  // hang-up, or -1 with errno set. REQUIRES: port_fd() >= 0.
  long ReadPort(unsigned char* bytes, unsigned long n);
  // The port failed while in use: reports it (once until it works again)
  // and closes it; the next SendData() tries to reopen it.
  void PortFailed(const std::string& what);

 private:
  void ReportPort(const std::string& what);
  // "port PATH: what"
  std::string PortText(const std::string& what) const;
  void ChooseLine();

  std::unique_ptr<ryv::line::Line> line_;  // never null
  bool line_from_path_ = true;             // false once set_line() gave the line
  ryv::line::Tap* tap_ = nullptr;
  enum class LineKind : std::uint8_t { kSerial, kTcp, kRfc2217 };
  LineKind line_kind_ = LineKind::kSerial;
  bool port_connecting_ = false;
  // When a network line that failed to connect may be tried again.
  std::chrono::steady_clock::time_point reconnect_at_{};
  std::chrono::steady_clock::duration reconnect_delay_{};
  bool port_down_ = false;  // a failure was reported and the port has not worked since
  std::string port_failure_;
};

// Plug-in provider interfaces; a plug-in's get_providers() returns these.
class Provider {
 public:
  Provider() {}
  virtual ~Provider() {}
};

class RyvSPDeviceProvider : public Provider {
 public:
  RyvSPDeviceProvider() {}
  ~RyvSPDeviceProvider() override {}
  // A new device; the caller owns it and deletes it through its virtual destructor.
  virtual RyvSPDevice* create() const = 0;
};
