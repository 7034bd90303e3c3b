// Where the host operations of a device go.
//
// The framework's operations (publish, history, alarm checks, reports, the
// batch check, round starts and commands sent) each call one member of the
// HostServices their device is bound to, with the same arguments. The
// default members do nothing and report success, so a services object
// overrides only what it keeps. A host program plugs in real services; a
// test records the calls.
//
// Services that treat every operation alike (a trace, a test's record)
// derive from CallSink instead, which hands each call over as one value, a
// HostCall, that can also be passed on to other services.
//
// Ownership: the framework never owns a HostServices. A device uses the
// process-wide default (set_default_services) unless it was given its own.
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "host/ryv_device.h"

class PMBusProtocol;

namespace ryv {

class HostServices {
 public:
  virtual ~HostServices() = default;

  virtual bool publish(RyvVDevice& /*dev*/, int /*publish_id*/, const unsigned char* /*bytes*/,
                       unsigned long /*len*/, bool /*flag*/) {
    return true;
  }
  virtual bool save_history(RyvVDevice& /*dev*/, const unsigned char* /*bytes*/,
                            unsigned long /*len*/) {
    return true;
  }
  virtual bool check_threshold(RyvVDevice& /*dev*/, const std::string& /*alarm_id*/,
                               const std::string& /*name*/, float /*value*/, int /*level*/) {
    return true;
  }
  virtual bool check_threshold_bool(RyvVDevice& /*dev*/, int /*level*/,
                                    const std::string& /*signal_key*/,
                                    const std::string& /*alarm_id*/,
                                    const std::string& /*first_text*/,
                                    const std::string& /*second_text*/, bool /*condition*/,
                                    unsigned short /*instance*/) {
    return true;
  }
  virtual bool ao_report(RyvVDevice& /*dev*/, const std::string& /*signal_key*/, float /*value*/) {
    return true;
  }
  // The result is OR-ed into the device's alarm_flag.
  virtual bool batch_check(RyvVDevice& /*dev*/, const std::vector<rule_value>& /*values*/) {
    return false;
  }
  virtual void reset(RyvSPDevice& /*dev*/) {}
  virtual void refresh_status(RyvSPDevice& /*dev*/) {}
  // The transport gave up on the round in flight (retry limit reached).
  virtual void round_abandoned(RyvSPDevice& /*dev*/, const std::string& /*why*/) {}
  // One frame on the line, for a wire trace: direction '>' sent, '<'
  // received; `result` is "ok" or the reason decoding failed.
  virtual void wire_frame(RyvSPDevice& /*dev*/, char /*direction*/, const unsigned char* /*bytes*/,
                          std::size_t /*n*/, const std::string& /*result*/) {}
  // A command about to be sent: CID1, CID2 and the `n` INFO bytes.
  virtual void command(PMBusProtocol& /*dev*/, unsigned char /*cid1*/, unsigned char /*cid2*/,
                       const unsigned char* /*info*/, int /*n*/) {}
};

// One host operation as a value: its names and its arguments by name, in
// the member's order. It refers to the caller's arguments and lives for the
// call only.
struct HostCall {
  using Bytes = std::span<const unsigned char>;
  using Rules = std::span<const rule_value>;
  using Value = std::variant<bool, int, float, std::string_view, Bytes, Rules>;
  struct Arg {
    std::string_view name;
    Value value;
  };

  // The same call made on other services: refers to the sink's own code
  // for it, which holds the caller's arguments.
  class PassOn {
   public:
    template <std::invocable<HostServices&> F>
    PassOn(const F& pass)
        : pass_(&pass), invoke_([](const void* f, HostServices& next) {
            const F& pass_on = *static_cast<const F*>(f);
            if constexpr (std::is_void_v<std::invoke_result_t<const F&, HostServices&>>) {
              pass_on(next);
              return true;
            } else {
              return pass_on(next);
            }
          }) {}
    // The operation's result, or true for one without a result.
    bool operator()(HostServices& next) const { return invoke_(pass_, next); }

   private:
    const void* pass_;
    bool (*invoke_)(const void*, HostServices&);
  };

  // As the device calls it ("SendSP", "write_pmbus_cmd"), or the
  // transport's report ("frame", "round_abandoned").
  std::string_view op;
  std::string_view member;  // the HostServices member it came by: "publish", "command"
  std::span<const Arg> args;
  bool result_used;  // the device acts on the result (batch_check's goes into alarm_flag)
  PassOn pass_to;
};

// Every operation becomes a HostCall for on_call, whose result goes back
// to the device. A derived class may still override a member itself and
// reach on_call through CallSink's.
class CallSink : public HostServices {
 public:
  bool publish(RyvVDevice& dev, int publish_id, const unsigned char* bytes, unsigned long len,
               bool flag) override {
    return deliver(
        "SendSP", "publish",
        {{"publish_id", publish_id}, {"record", HostCall::Bytes(bytes, len)}, {"flag", flag}},
        [&](HostServices& s) { return s.publish(dev, publish_id, bytes, len, flag); });
  }
  bool save_history(RyvVDevice& dev, const unsigned char* bytes, unsigned long len) override {
    return deliver("SaveDeviceHistory", "save_history", {{"record", HostCall::Bytes(bytes, len)}},
                   [&](HostServices& s) { return s.save_history(dev, bytes, len); });
  }
  bool check_threshold(RyvVDevice& dev, const std::string& alarm_id, const std::string& name,
                       float value, int level) override {
    return deliver(
        "CheckThreshold", "check_threshold",
        {{"alarm_id", alarm_id}, {"name", name}, {"value", value}, {"level", level}},
        [&](HostServices& s) { return s.check_threshold(dev, alarm_id, name, value, level); });
  }
  bool check_threshold_bool(RyvVDevice& dev, int level, const std::string& signal_key,
                            const std::string& alarm_id, const std::string& first_text,
                            const std::string& second_text, bool condition,
                            unsigned short instance) override {
    return deliver("CheckThresholdBool", "check_threshold_bool",
                   {{"level", level},
                    {"signal_key", signal_key},
                    {"alarm_id", alarm_id},
                    {"first_text", first_text},
                    {"second_text", second_text},
                    {"condition", condition},
                    {"instance", int{instance}}},
                   [&](HostServices& s) {
                     return s.check_threshold_bool(dev, level, signal_key, alarm_id, first_text,
                                                   second_text, condition, instance);
                   });
  }
  bool ao_report(RyvVDevice& dev, const std::string& signal_key, float value) override {
    return deliver("CheckAOReport", "ao_report", {{"signal_key", signal_key}, {"value", value}},
                   [&](HostServices& s) { return s.ao_report(dev, signal_key, value); });
  }
  bool batch_check(RyvVDevice& dev, const std::vector<rule_value>& values) override {
    return deliver(
        "DoBatchCheckThreshold", "batch_check", {{"rule_values", HostCall::Rules(values)}},
        [&](HostServices& s) { return s.batch_check(dev, values); }, /*result_used=*/true);
  }
  void reset(RyvSPDevice& dev) override {
    deliver("Reset", "reset", {}, [&](HostServices& s) { s.reset(dev); });
  }
  void refresh_status(RyvSPDevice& dev) override {
    deliver("RefreshStatus", "refresh_status", {}, [&](HostServices& s) { s.refresh_status(dev); });
  }
  void round_abandoned(RyvSPDevice& dev, const std::string& why) override {
    deliver("round_abandoned", "round_abandoned", {{"why", why}},
            [&](HostServices& s) { s.round_abandoned(dev, why); });
  }
  void wire_frame(RyvSPDevice& dev, char direction, const unsigned char* bytes, std::size_t n,
                  const std::string& result) override {
    deliver("frame", "wire_frame",
            {{"dir", std::string_view(&direction, 1)},
             {"bytes", HostCall::Bytes(bytes, n)},
             {"result", result}},
            [&](HostServices& s) { s.wire_frame(dev, direction, bytes, n, result); });
  }
  void command(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2,
               const unsigned char* info, int n) override {
    deliver("write_pmbus_cmd", "command",
            {{"cid1", int{cid1}},
             {"cid2", int{cid2}},
             {"info", HostCall::Bytes(info, n > 0 ? static_cast<std::size_t>(n) : 0)}},
            [&](HostServices& s) { s.command(dev, cid1, cid2, info, n); });
  }

 protected:
  virtual bool on_call(const HostCall& call) = 0;

 private:
  template <class F>
  bool deliver(std::string_view op, std::string_view member,
               std::initializer_list<HostCall::Arg> args, const F& pass, bool result_used = false) {
    return on_call({.op = op,
                    .member = member,
                    .args = std::span(args.begin(), args.size()),
                    .result_used = result_used,
                    .pass_to = pass});
  }
};

// Services of every device not given its own. REQUIRES: `services` outlives
// its use; nullptr restores the built-in services that do nothing.
void set_default_services(HostServices* services);
HostServices& default_services();

}  // namespace ryv
