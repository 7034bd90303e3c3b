// The call trace: each host operation is one line of its own fields, and
// reaches the unit's services unchanged, result included.
#include "ryvhost/core/trace_writer.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pmbus_protocol.h"
#include "testing/recording_services.h"
#include "testing/scratch_dir.h"

namespace {

using ryv::testing::RecordingServices;

class Transport : public PMBusProtocol {
 public:
  int process_payload() override { return 0; }
};

// A recorder that also keeps the transport's reports.
class Next : public RecordingServices {
 public:
  void wire_frame(RyvSPDevice& /*dev*/, char direction, const unsigned char* bytes, std::size_t n,
                  const std::string& result) override {
    frames.push_back(direction + std::string(bytes, bytes + n) + result);
  }
  void round_abandoned(RyvSPDevice& /*dev*/, const std::string& why) override {
    abandoned.push_back(why);
  }
  std::vector<std::string> frames, abandoned;
};

// Every operation once, with arguments that show in the trace; the results
// of those that have one.
std::vector<bool> call_every_operation(ryv::HostServices& s) {
  Transport dev;
  const unsigned char record[] = {0x01, 0xab, 0x00};
  const unsigned char info[] = {0x20};
  const rule_value rule{.signal_key = "in_va",
                        .alarm_id = "2A2430401",
                        .text = "输入电压过高",
                        .desc = "high",
                        .level = 2,
                        .value = 253.7F,
                        .condition = true,
                        .instance = 3};
  std::vector<bool> results;
  s.refresh_status(dev);
  s.command(dev, 0x2A, 0x43, info, 1);
  s.command(dev, 0x2A, 0x44, nullptr, 0);
  s.wire_frame(dev, '<', record, 2, "ok");
  results.push_back(s.publish(dev, 7, record, sizeof record, true));
  s.reset(dev);
  results.push_back(
      s.check_threshold_bool(dev, 1, "NXR_2", "2A2417001", "输出电源中断告警", "a\"b", false, 1));
  results.push_back(s.check_threshold(dev, "2A2430401", "in_va", 220.1F, 2));
  results.push_back(s.ao_report(dev, "out_ia", 0.5F));
  results.push_back(s.batch_check(dev, {rule}));
  results.push_back(s.save_history(dev, record, sizeof record));
  s.round_abandoned(dev, "no answer");
  return results;
}

// The trace's lines without "seq" and "time", which are checked apart.
std::vector<std::string> trace_lines(const std::string& file) {
  static const std::regex head(
      R"re(\{"seq":(\d+),"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}","unit":"ups-1",(.*))re");
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, head)) << line;
    EXPECT_EQ(m[1].str(), std::to_string(lines.size() + 1));
    lines.push_back(m[2].str());
  }
  return lines;
}

TEST(CallTrace, EachOperationIsOneLineOfItsArgumentsAndReachesTheNextServicesUnchanged) {
  const ryv::testing::ScratchWorkingDir dir;
  Next direct, next;
  direct.batch_result = next.batch_result = true;
  std::vector<bool> results;
  {
    std::ostringstream log_text;
    ryvhost::HostLog log(log_text);
    ryvhost::TraceWriter trace("trace.jsonl", log);
    ryvhost::TracingServices traced("ups-1", next, trace);
    results = call_every_operation(traced);
  }
  EXPECT_EQ(results, call_every_operation(direct));
  EXPECT_EQ(next.calls, direct.calls);
  EXPECT_EQ(next.frames, direct.frames);
  EXPECT_EQ(next.abandoned, direct.abandoned);
  EXPECT_EQ(trace_lines("trace.jsonl"),
            (std::vector<std::string>{
                R"("op":"RefreshStatus"})",
                R"("op":"write_pmbus_cmd","cid1":42,"cid2":67,"info":"20"})",
                R"("op":"write_pmbus_cmd","cid1":42,"cid2":68,"info":""})",
                R"("op":"frame","bytes":"01ab","dir":"<","result":"ok"})",
                R"("op":"SendSP","flag":true,"len":3,"publish_id":7,"record":"01ab00"})",
                R"("op":"Reset"})",
                R"("op":"CheckThresholdBool","alarm_id":"2A2417001","condition":false,)"
                R"("first_text":"输出电源中断告警","instance":1,"level":1,"second_text":"a\"b",)"
                R"("signal_key":"NXR_2"})",
                R"("op":"CheckThreshold","alarm_id":"2A2430401","level":2,"name":"in_va",)"
                R"("value":220.1})",
                R"("op":"CheckAOReport","signal_key":"out_ia","value":0.5})",
                R"("op":"DoBatchCheckThreshold","result":true,"rule_values":[{"alarm_id":)"
                R"("2A2430401","condition":true,"desc":"high","instance":3,"level":2,)"
                R"("signal_key":"in_va","text":"输入电压过高","value":253.7}]})",
                R"("op":"SaveDeviceHistory","len":3,"record":"01ab00"})",
                R"("op":"round_abandoned","why":"no answer"})",
            }));
}

}  // namespace
