// The evaluation that the operator mode selects, run once per round.
#pragma once

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateConfiguredRules() {
  if (b_mode_ != 1 && b_mode_ != 3 && b_mode_ != 5) return;
  GenJsonData();  // before the lock: a device's GenJsonData may take it itself
  const std::scoped_lock lock(check_mutex_);
  if (b_mode_ == 1) {
    EvaluateUnicomRules();
  } else if (b_mode_ == 3) {
    EvaluateMobileRules();
  } else {
    EvaluateLimitTables();
  }
}

// Mode 1: per-signal checks over the "AI" rules.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateUnicomRules() {}

// Mode 3: comparison rules over the "ALARM" rules.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateMobileRules() {}

// Mode 5: the four limit tables.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateLimitTables() {}
