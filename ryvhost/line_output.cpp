#include "ryvhost/line_output.h"

#include "ryvhost/record_catalog.h"
#include "ryvhost/text_format.h"

namespace ryvhost {

void append_signal_readings(std::string& line, const UnitState& unit, SignalReader& signals) {
  const RecordCatalog* catalog = catalog_for(unit.device_type);
  if (catalog == nullptr) return;
  for (const SignalInfo& s : catalog->signals) {
    const SignalReading r = signals.read(std::string(s.name));
    line += ' ';
    line += s.name;
    line += '=';
    if (r.ok) {
      line += float_text(r.value);
      line += s.unit;
    } else {
      line += "?(";
      line += r.refusal;
      line += ')';
    }
  }
}

void LineOutput::emit() {
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), out_);
  std::fflush(out_);
}

void LineOutput::on_alarm(const UnitState& unit, const AlarmEvent& event) {
  line_ = local_time_text(event.time);
  line_ += ' ';
  line_ += unit.name;
  line_ += event.kind == AlarmEvent::Kind::raise ? " alarm raised " : " alarm cleared ";
  line_ += event.signal_key;
  line_ += ' ';
  line_ += event.alarm_id;
  line_ += '/';
  line_ += std::to_string(event.instance);
  line_ += " level ";
  line_ += std::to_string(event.level);
  line_ += ": ";
  line_ += event.first_text;
  line_ += " / ";
  line_ += event.second_text;
  emit();
}

void LineOutput::on_round(const UnitState& unit, SignalReader& signals) {
  line_ = local_time_text(unit.last_round_time);
  line_ += ' ';
  line_ += unit.name;
  line_ += " round ";
  line_ += std::to_string(unit.rounds_completed);
  line_ += ':';
  append_signal_readings(line_, unit, signals);
  emit();
}

void LineOutput::on_restored(const UnitState& unit, SignalReader& signals) {
  line_ = local_time_text(unit.last_round_time);
  line_ += ' ';
  line_ += unit.name;
  line_ += " restored:";
  append_signal_readings(line_, unit, signals);
  emit();
}

}  // namespace ryvhost
