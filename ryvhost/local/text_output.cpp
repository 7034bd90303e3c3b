#include "ryvhost/local/text_output.h"

#include "ryvhost/base/text_format.h"
#include "ryvhost/model/alarm_words.h"
#include "ryvhost/model/decoded_record.h"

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

void append_alarm(std::string& line, const AlarmEvent& event) {
  line += alarm_codes(event);
  line += ": ";
  line += event.first_text;
  line += " / ";
  line += event.second_text;
}

void TextOutput::begin(std::int64_t time, const UnitState& unit, const char* what) {
  line_ = local_time_text(time);
  line_ += ' ';
  line_ += unit.name;
  line_ += what;
}

// The texts in a line come from the devices and their rule files: a line
// end or an escape in one is shown, never obeyed (visible_text).
void TextOutput::emit() {
  shown_.clear();
  append_visible(shown_, line_);
  shown_ += '\n';
  std::fwrite(shown_.data(), 1, shown_.size(), out_);
}

void TextOutput::flush() { std::fflush(out_); }

void TextOutput::on_alarm(const UnitState& unit, const AlarmEvent& event) {
  begin(event.time, unit,
        event.kind == AlarmEvent::Kind::raise ? " alarm raised " : " alarm cleared ");
  append_alarm(line_, event);
  emit();
}

void TextOutput::on_round(const UnitState& unit, SignalReader& signals) {
  if (!rounds_) return;
  begin(unit.last_round_time, unit, " round ");
  line_ += std::to_string(unit.rounds_completed);
  line_ += ':';
  append_signal_readings(line_, unit, signals);
  emit();
}

void TextOutput::on_restored(const UnitState& unit, SignalReader& signals) {
  begin(unit.last_round_time, unit, " restored:");
  append_signal_readings(line_, unit, signals);
  emit();
}

}  // namespace ryvhost
