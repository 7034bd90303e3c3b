// The plug-in on the host's thread: a whole poll round, the round completion
// of every operator mode, and the signal query.
//
// Host services are the built-in ones that do nothing, so the figures are the
// driver's own work. Diagnostic lines go to /dev/null (StdoutToDevNull): they
// are formatted and written as in service, only not to a terminal.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/json.h>

#include "bench/bench_support.h"
#include "line/frame_codec.h"
#include "line/line.h"
#include "nxr/nxr.h"
#include "testing/json_device.h"
#include "testing/scratch_dir.h"

namespace {

using ryv::bench::StdoutToDevNull;
using ryv::testing::JsonDevice;
using ryv::testing::ScratchWorkingDir;

// ---- a poll round ---------------------------------------------------------

// The 25 decoded answers of a round, as the transport hands them over in
// rx_frame: bytes 4..5 the length value L, the L/2 - 1 payload bytes from 7,
// then checksum and end.
std::vector<std::vector<unsigned char>> round_answers() {
  std::vector<unsigned> lengths = {104, 60, 202};
  lengths.insert(lengths.end(), 11, 118);
  lengths.insert(lengths.end(), 11, 150);
  std::vector<std::vector<unsigned char>> answers;
  for (std::size_t e = 0; e < lengths.size(); ++e) {
    const unsigned len = lengths[e];
    // VER ADR CID1 RTN, L least significant byte first, the data flag
    std::vector<unsigned char> frame = {0x21, 0x01, 0x2A, 0x00};
    frame.push_back(static_cast<unsigned char>(len & 0xFF));
    frame.push_back(static_cast<unsigned char>(len >> 8));
    frame.push_back(0x00);
    for (unsigned k = 0; k < len / 2 - 1; ++k)
      frame.push_back(static_cast<unsigned char>(e * 31 + k * 7));
    frame.insert(frame.end(), {0x00, 0x00, 0x0D});
    answers.push_back(std::move(frame));
  }
  return answers;
}

// RefreshStatus, 25 accepted answers, RoundDone with the 24 status rules.
void BM_PollRound_Mode2(benchmark::State& state) {
  const StdoutToDevNull quiet;
  auto answers = round_answers();
  NXR dev;
  dev.b_mode_ = 2;  // no configurable evaluation
  for (auto _ : state) {
    dev.RefreshStatus();
    int last = 1;
    for (auto& frame : answers) {
      dev.rx_frame = frame.data();
      last = dev.process_payload();
    }
    if (last != 0 || !dev.data_ready) throw std::logic_error("the round did not complete");
    benchmark::DoNotOptimize(dev.data_);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollRound_Mode2);

// A line in memory that makes no system call: each read hands over the
// frame queued last, whole.
class WireLine final : public ryv::line::Line {
 public:
  Opened open(const ryv::line::Settings& /*settings*/, std::string& /*error*/) override {
    return Opened::kOpen;
  }
  bool is_open() const override { return true; }
  long read(unsigned char* bytes, std::size_t n) override {
    if (next_ == input_.size()) {
      errno = EAGAIN;
      return -1;
    }
    const std::size_t k = std::min(n, input_.size() - next_);
    std::memcpy(bytes, input_.data() + next_, k);
    next_ += k;
    return static_cast<long>(k);
  }
  long write(const unsigned char* /*bytes*/, std::size_t n) override {
    return static_cast<long>(n);
  }
  void flush_input() override { next_ = input_.size(); }
  void close() override {}
  int fd() const override { return 1000; }  // nothing waits on it
  void put(const std::vector<unsigned char>& frame) {
    input_ = frame;
    next_ = 0;
  }

 private:
  std::vector<unsigned char> input_;
  std::size_t next_ = 0;
};

// The same round fed as the unit's bytes: every answer frame through the
// decoder and the transport's checks, read from a line that makes no
// system call, each command encoded and written.
void BM_PollRound_Mode2_Wire(benchmark::State& state) {
  const StdoutToDevNull quiet;
  std::vector<std::vector<unsigned char>> frames;
  for (const auto& decoded : round_answers()) {
    const std::size_t info = (decoded[4] | decoded[5] << 8) / 2;
    frames.emplace_back();
    ryv::frame::encode({.ver = decoded[0], .adr = decoded[1], .cid1 = decoded[2], .cid2 = 0},
                       decoded.data() + 6, info, frames.back());
  }
  NXR dev;
  dev.b_mode_ = 2;
  auto owned = std::make_unique<WireLine>();
  WireLine& line = *owned;
  dev.set_line(std::move(owned));
  for (auto _ : state) {
    dev.RefreshStatus();
    for (const auto& frame : frames) {
      line.put(frame);
      dev.on_readable();
    }
    if (dev.IsProcessing() || !dev.data_ready) throw std::logic_error("the round did not complete");
    benchmark::DoNotOptimize(dev.data_);
  }
  if (dev.counters().answers != 25 * static_cast<unsigned long>(state.iterations()))
    throw std::logic_error("answers were refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollRound_Mode2_Wire);

// ---- round completion with configured rules -------------------------------

constexpr int kRules = 50;
constexpr std::uint32_t kDataId = 7001;

std::string signal(int k) {
  char name[16];
  std::snprintf(name, sizeof name, "sig%02d", k);
  return name;
}

std::string alarm_id(int k) {
  char id[16];
  std::snprintf(id, sizeof id, "2A24%03d01", k);
  return id;
}

Json::Value settings_of_mode(int mode) {
  Json::Value settings;
  settings["appSetting"]["b_mode"] = mode;
  return settings;
}

// A JsonDevice whose rules come from a rule file under a scratch ./ini/ and
// from its settings, as in service, and whose values alternate between two
// sets every round so that latches and report bands move.
struct ConfiguredDevice {
  explicit ConfiguredDevice(int mode) {
    dev.data_id = kDataId;
    dev.device_type = "bench";
    for (int k = 0; k < kRules; ++k) {
      // Every fourth value crosses its limits between the two sets.
      const double base = 200.0 + k;
      low_values[signal(k)] = base;
      high_values[signal(k)] = k % 4 == 0 ? base + 100.0 : base + 0.25;
    }
    dev.values = low_values;

    const StdoutToDevNull quiet;
    const ScratchWorkingDir scratch;
    Json::Value settings = settings_of_mode(mode);
    if (mode == 1) {
      std::string ini = "[AI]\n";
      for (int k = 0; k < kRules; ++k)
        ini += signal(k) + "=" + alarm_id(k) + ",signal " + std::to_string(k) + "\n";
      ini += "[ALARM]\nunused=2A2400001,upper\n";
      scratch.write("ini/" + std::to_string(kDataId) + ".ini", ini);
      // Report settings of every companion id: an absolute band that every
      // fourth signal leaves each round, a period that never falls due.
      for (int k = 0; k < kRules; ++k) {
        std::string companion = alarm_id(k);
        companion[3] = '6';
        companion[8] = '1';
        RyvVDevice::BAOSetting s{};
        s.abs_on = true;
        s.abs_delta = 50.0F;
        s.period_on = true;
        s.period_minutes = 1.0e6F;
        s.last_time = 0xFFFF0000U;
        dev.bao_settings[companion] = s;
      }
    } else if (mode == 3) {
      static const char* const kComparisons[] = {"upper", "lower", "equal", "notequal"};
      std::string ini = "[ALARM]\n";
      for (int k = 0; k < kRules; ++k) {
        const std::string id = alarm_id(k);
        ini += signal(k) + "_r=" + id + "," + kComparisons[k % 4] + "\n";
        dev.alarm_levels[id] = 1 + k % 3;
        dev.alarm_thresholds[id] = static_cast<float>(250 + k);
        Json::Value& entry = settings["thresholdSetting"][id];
        entry["SignalName"] = "signal " + std::to_string(k);
        entry["NMAlarmID"] = id;
        entry["ID"] = std::to_string(k);
        entry["SignalNumber"] = "1";
      }
      scratch.write("ini/" + std::to_string(kDataId) + ".ini", ini);
    } else if (mode == 5) {
      // One limit per signal, spread over the four tables.
      static const char* const kPrefixes[] = {"Up", "Up2", "Low", "Low2"};
      for (int k = 0; k < kRules; ++k) {
        const std::string prefix = kPrefixes[k % 4];
        const bool upper = k % 4 < 2;
        const double base = 200.0 + k;
        // Upper limits latch only for the signals that cross; lower limits
        // hold every round, so their alarm texts are built every round.
        Json::Value& entry = settings["thresholdSetting"]["e" + std::to_string(k)];
        entry["ID"] = "M" + std::to_string(k);
        entry["SignalName"] = signal(k);
        entry[prefix + "Value"] = base + 50.0;
        entry[prefix + "ReconverValue"] = upper ? base + 40.0 : base + 60.0;
        entry[prefix + "AlarmLevel"] = 2;
      }
    }
    dev.InitSetting(settings);
    if (loaded_rules(mode) != kRules) throw std::logic_error("rules were not loaded");
  }

  std::size_t loaded_rules(int mode) const {
    switch (mode) {
      case 1:
        return dev.ai_signals_.size();
      case 3:
        return dev.alarm_rules_.size();
      case 5:
        return dev.up_limits_.size() + dev.up2_limits_.size() + dev.low_limits_.size() +
               dev.low2_limits_.size();
      default:
        return kRules;
    }
  }

  JsonDevice dev;
  std::map<std::string, double> low_values, high_values;
};

// RoundDone of a device with 50 rules and 50 values, in the given mode. Mode
// 2 evaluates nothing configured: it is the baseline of the others.
void BM_RoundDone_JsonDevice(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  ConfiguredDevice configured(mode);
  JsonDevice& dev = configured.dev;
  const StdoutToDevNull quiet;
  bool high = false;
  for (auto _ : state) {
    dev.values.swap(high ? configured.high_values : configured.low_values);
    dev.RoundDone();
    dev.values.swap(high ? configured.high_values : configured.low_values);
    high = !high;
    benchmark::DoNotOptimize(dev.data_);
  }
  if (mode != 2 && dev.gen_calls == 0) throw std::logic_error("nothing was evaluated");
  state.SetLabel("mode " + std::to_string(mode) + ", " + std::to_string(kRules) + " rules");
}
BENCHMARK(BM_RoundDone_JsonDevice)->Arg(1)->Arg(2)->Arg(3)->Arg(5);

// ---- the signal query -----------------------------------------------------

// A device that completed a round just now.
struct QueriedDevice {
  explicit QueriedDevice(bool ready, int age_seconds) {
    dev.data_ready = ready;
    dev.round_time =
        boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(age_seconds);
  }
  NXR dev;
};

// The last name of the signal table, so the walk is the longest.
void BM_GetValue_Fresh(benchmark::State& state) {
  const QueriedDevice q(true, 0);
  const std::string name = "dc_v2";
  for (auto _ : state) benchmark::DoNotOptimize(q.dev.Get_Value(0, name));
}
BENCHMARK(BM_GetValue_Fresh);

void refused_query(benchmark::State& state, bool ready, int age_seconds, const char* name_text) {
  const QueriedDevice q(ready, age_seconds);
  const std::string name = name_text;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(q.dev.Get_Value(0, name));
      throw std::logic_error("the query was answered");
    } catch (const std::out_of_range& refusal) {
      benchmark::DoNotOptimize(refusal.what());
    }
  }
}

void BM_GetValue_RefusedNotReady(benchmark::State& state) {
  refused_query(state, false, 0, "dc_v2");
}
BENCHMARK(BM_GetValue_RefusedNotReady);

void BM_GetValue_RefusedStale(benchmark::State& state) { refused_query(state, true, 61, "dc_v2"); }
BENCHMARK(BM_GetValue_RefusedStale);

void BM_GetValue_RefusedUnknownName(benchmark::State& state) {
  refused_query(state, true, 0, "no_such_signal");
}
BENCHMARK(BM_GetValue_RefusedUnknownName);

}  // namespace

BENCHMARK_MAIN();
