#include "ryvhost/trace_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "ryvhost/private_file.h"
#include "ryvhost/text_format.h"

namespace ryvhost {

namespace {

std::FILE* open_trace(const std::filesystem::path& file, int flags) {
  const int fd = open_private_file(file, O_WRONLY | flags, "the trace");
  std::FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot write the trace " + file.string() + ": " + std::strerror(err));
  }
  // Whole lines reach the file at once: a trace ends at the last call even
  // when the program does not.
  std::setvbuf(stream, nullptr, _IOLBF, 1 << 16);
  return stream;
}

}  // namespace

TraceWriter::TraceWriter(const std::filesystem::path& file)
    : path_(file), file_(open_trace(file, O_TRUNC)), json_(one_line_json_writer()) {}

void TraceWriter::reopen() {
  std::FILE* next = open_trace(path_, O_APPEND);
  std::fclose(file_);
  file_ = next;
}

TraceWriter::~TraceWriter() { std::fclose(file_); }

void TraceWriter::write(const std::string& unit, const char* op, const Json::Value& fields) {
  if (failed_) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // seq, time, unit and op lead the line; the operation's own fields follow.
  std::ostringstream text;
  text << "{\"seq\":" << ++seq_ << ",\"time\":\"" << local_time_ms_text(now) << "\",\"unit\":";
  json_->write(Json::Value(unit), &text);
  text << ",\"op\":\"" << op << '"';
  std::ostringstream rest;
  json_->write(fields, &rest);
  const std::string members = rest.str().substr(1);  // without its '{'
  if (members != "}") text << ',';
  text << members << '\n';
  const std::string s = text.str();
  check(std::fwrite(s.data(), 1, s.size(), file_) == s.size());
}

void TraceWriter::flush() {
  if (!failed_) check(std::fflush(file_) == 0);
}

void TraceWriter::check(bool written) {
  if (written && std::ferror(file_) == 0) return;
  failed_ = true;
  std::cerr << "ryvhost: cannot write the trace " << path_.string() << ": " << std::strerror(errno)
            << "; it ends here\n";
}

namespace {

Json::Value record_fields(const unsigned char* bytes, unsigned long len) {
  Json::Value f(Json::objectValue);
  f["len"] = Json::UInt64(len);
  f["record"] = hex_text(bytes, len);
  return f;
}

}  // namespace

bool TracingServices::publish(RyvVDevice& dev, int publish_id, const unsigned char* bytes,
                              unsigned long len, bool flag) {
  Json::Value f = record_fields(bytes, len);
  f["publish_id"] = publish_id;
  f["flag"] = flag;
  trace_.write(unit_, "SendSP", f);
  return next_.publish(dev, publish_id, bytes, len, flag);
}

bool TracingServices::save_history(RyvVDevice& dev, const unsigned char* bytes, unsigned long len) {
  trace_.write(unit_, "SaveDeviceHistory", record_fields(bytes, len));
  return next_.save_history(dev, bytes, len);
}

bool TracingServices::check_threshold(RyvVDevice& dev, const std::string& alarm_id,
                                      const std::string& name, float value, int level) {
  Json::Value f(Json::objectValue);
  f["alarm_id"] = alarm_id;
  f["name"] = name;
  f["value"] = float_json(value);
  f["level"] = level;
  trace_.write(unit_, "CheckThreshold", f);
  return next_.check_threshold(dev, alarm_id, name, value, level);
}

bool TracingServices::check_threshold_bool(RyvVDevice& dev, int level,
                                           const std::string& signal_key,
                                           const std::string& alarm_id,
                                           const std::string& first_text,
                                           const std::string& second_text, bool condition,
                                           unsigned short instance) {
  Json::Value f(Json::objectValue);
  f["level"] = level;
  f["signal_key"] = signal_key;
  f["alarm_id"] = alarm_id;
  f["first_text"] = first_text;
  f["second_text"] = second_text;
  f["condition"] = condition;
  f["instance"] = instance;
  trace_.write(unit_, "CheckThresholdBool", f);
  return next_.check_threshold_bool(dev, level, signal_key, alarm_id, first_text, second_text,
                                    condition, instance);
}

bool TracingServices::ao_report(RyvVDevice& dev, const std::string& signal_key, float value) {
  Json::Value f(Json::objectValue);
  f["signal_key"] = signal_key;
  f["value"] = float_json(value);
  trace_.write(unit_, "CheckAOReport", f);
  return next_.ao_report(dev, signal_key, value);
}

bool TracingServices::batch_check(RyvVDevice& dev, const std::vector<rule_value>& values) {
  Json::Value f(Json::objectValue);
  Json::Value& list = f["rule_values"] = Json::Value(Json::arrayValue);
  for (const rule_value& v : values) {
    Json::Value& e = list.append(Json::Value(Json::objectValue));
    e["signal_key"] = v.signal_key;
    e["alarm_id"] = v.alarm_id;
    e["text"] = v.text;
    e["desc"] = v.desc;
    e["level"] = v.level;
    e["value"] = float_json(v.value);
    e["condition"] = v.condition;
    e["instance"] = v.instance;
  }
  const bool result = next_.batch_check(dev, values);
  f["result"] = result;
  trace_.write(unit_, "DoBatchCheckThreshold", f);
  return result;
}

void TracingServices::reset(RyvSPDevice& dev) {
  trace_.write(unit_, "Reset", Json::Value(Json::objectValue));
  next_.reset(dev);
}

void TracingServices::refresh_status(RyvSPDevice& dev) {
  trace_.write(unit_, "RefreshStatus", Json::Value(Json::objectValue));
  next_.refresh_status(dev);
}

void TracingServices::round_abandoned(RyvSPDevice& dev, const std::string& why) {
  Json::Value f(Json::objectValue);
  f["why"] = why;
  trace_.write(unit_, "round_abandoned", f);
  next_.round_abandoned(dev, why);
}

void TracingServices::wire_frame(RyvSPDevice& dev, char direction, const unsigned char* bytes,
                                 std::size_t n, const std::string& result) {
  Json::Value f(Json::objectValue);
  f["dir"] = std::string(1, direction);
  f["bytes"] = hex_text(bytes, n);
  f["result"] = result;
  trace_.write(unit_, "frame", f);
  next_.wire_frame(dev, direction, bytes, n, result);
}

void TracingServices::command(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2,
                              const unsigned char* info, int n) {
  Json::Value f(Json::objectValue);
  f["cid1"] = cid1;
  f["cid2"] = cid2;
  f["info"] = hex_text(info, n > 0 ? static_cast<std::size_t>(n) : 0);
  trace_.write(unit_, "write_pmbus_cmd", f);
  next_.command(dev, cid1, cid2, info, n);
}

}  // namespace ryvhost
