#include "ryvhost/history/history_writer.h"

#include <algorithm>

namespace ryvhost {

HistoryWriter::HistoryWriter(HistoryStore* store, HostLog& log, BacklogOptions options, Now now)
    : store_(store),
      log_(log),
      options_(options),
      now_(std::move(now)),
      retry_delay_(options.first_retry) {}

HistoryWriter::~HistoryWriter() = default;

void HistoryWriter::stop_writing(std::chrono::milliseconds limit) {
  if (!busy_.try_lock_for(limit)) return;  // a write hangs: the database's journal covers it
  // Held from here on: no write begins before the process ends.
}

void HistoryWriter::register_unit(std::uint32_t data_id, std::string_view name,
                                  std::string_view device_type) {
  commit();  // the store writes it in a transaction of its own
  add(UnitRow{data_id, std::string(name), std::string(device_type)});
  commit();
}

void HistoryWriter::save_record(std::uint32_t data_id, std::int64_t round_time,
                                const unsigned char* bytes, std::size_t n) {
  add(RecordRow{data_id, round_time, std::vector<unsigned char>(bytes, bytes + n)});
}

void HistoryWriter::save_alarm_event(std::uint32_t data_id, const AlarmEvent& event) {
  add(AlarmRow{data_id, event});
}

void HistoryWriter::save_analog(std::uint32_t data_id, HistoryStore::AnalogKind kind,
                                std::int64_t time, std::string_view key, std::string_view name,
                                double value, int level) {
  add(AnalogRow{data_id, kind, time, std::string(key), std::string(name), value, level});
}

void HistoryWriter::save_outbox_mark(std::string_view name, std::int64_t last_event_id) {
  add(OutboxRow{std::string(name), last_event_id});
}

void HistoryWriter::add(Row row) {
  if (store_ == nullptr) return;
  const std::lock_guard<std::timed_mutex> writing(busy_);
  round_.push_back(std::move(row));
  if (!waiting_.empty()) return;  // after what waits, never before it
  try {
    apply(round_.back());
  } catch (const std::exception& e) {
    refused(e);
  }
}

void HistoryWriter::apply(const Row& row) {
  if (const auto* unit = std::get_if<UnitRow>(&row)) {
    store_->register_unit(unit->data_id, unit->name, unit->device_type);
  } else if (const auto* record = std::get_if<RecordRow>(&row)) {
    store_->save_record(record->data_id, record->round_time, record->bytes.data(),
                        record->bytes.size());
  } else if (const auto* alarm = std::get_if<AlarmRow>(&row)) {
    store_->save_alarm_event(alarm->data_id, alarm->event);
  } else if (const auto* analog = std::get_if<AnalogRow>(&row)) {
    store_->save_analog(analog->data_id, analog->kind, analog->time, analog->key, analog->name,
                        analog->value, analog->level);
  } else if (const auto* mark = std::get_if<OutboxRow>(&row)) {
    store_->set_outbox_mark(mark->name, mark->last_event_id);
  }
}

void HistoryWriter::commit() {
  if (store_ == nullptr) return;
  const std::lock_guard<std::timed_mutex> writing(busy_);
  commit_locked();
}

void HistoryWriter::commit_locked() {
  if (waiting_.empty()) {
    try {
      store_->commit();
      round_.clear();
    } catch (const std::exception& e) {
      refused(e);
    }
    return;
  }
  // This round joins the ones that wait, behind them; the log counts only
  // those that waited.
  const bool joined = !round_.empty();
  if (joined) waiting_.push_back(std::exchange(round_, {}));
  if (now_() >= retry_at_) flush(waiting_.size() - (joined ? 1 : 0));
  keep_bound();
}

void HistoryWriter::flush(std::size_t had) {
  while (!waiting_.empty()) {
    try {
      for (const Row& row : waiting_.front()) apply(row);
      store_->commit();
    } catch (const std::exception& e) {
      refused(e);
      return;
    }
    waiting_.pop_front();
  }
  std::string line = "history database takes writes again; " + std::to_string(had) +
                     (had == 1 ? " round" : " rounds") + " written from memory";
  if (dropped_ > 0) line += ", " + std::to_string(dropped_) + " dropped in all";
  log_.line(Priority::notice, line);
  retry_delay_ = options_.first_retry;
  dropping_ = false;
}

void HistoryWriter::refused(const std::exception& e) {
  ++write_errors_;
  try {
    store_->rollback();
  } catch (const std::exception&) {
    // the transaction is gone already
  }
  const bool first = waiting_.empty();
  if (!round_.empty()) waiting_.push_back(std::exchange(round_, {}));
  keep_bound();
  const SteadyClock::time_point now = now_();
  if (first) {
    retry_delay_ = options_.first_retry;
    last_log_ = now;
    log_.line(Priority::error, std::string("history database refuses writes: ") + e.what() +
                                   "; rounds wait in memory (at most " +
                                   std::to_string(options_.rounds) + ") until it takes them");
  } else {
    retry_delay_ = std::min(retry_delay_ * 2, options_.last_retry);
    if (now - last_log_ >= std::chrono::minutes(1)) {
      last_log_ = now;
      log_.line(Priority::error, std::string("history database still refuses writes: ") + e.what() +
                                     "; " + std::to_string(waiting_.size()) + " rounds wait");
    }
  }
  retry_at_ = now + retry_delay_;
}

void HistoryWriter::keep_bound() {
  while (waiting_.size() > options_.rounds) {
    waiting_.pop_front();
    ++dropped_;
    if (!dropping_)
      log_.line(Priority::error, "history: more than " + std::to_string(options_.rounds) +
                                     " rounds wait; dropping the oldest");
    dropping_ = true;
  }
}

void HistoryWriter::prune_if_due(std::int64_t now) {
  if (store_ == nullptr) return;
  const std::lock_guard<std::timed_mutex> writing(busy_);
  if (!waiting_.empty()) return;
  try {
    store_->prune_if_due(now);
  } catch (const std::exception& e) {
    log_.line(Priority::warning, std::string("history database: retention: ") + e.what());
  }
}

void HistoryWriter::finish() {
  if (store_ == nullptr) return;
  const std::lock_guard<std::timed_mutex> writing(busy_);
  commit_locked();
  if (!waiting_.empty()) flush(waiting_.size());
  if (waiting_.empty()) return;
  const std::size_t lost = waiting_.size();
  dropped_ += lost;
  waiting_.clear();
  log_.line(Priority::error, "history: " + std::to_string(lost) +
                                 (lost == 1 ? " round" : " rounds") +
                                 " could not be stored and are lost");
}

}  // namespace ryvhost
