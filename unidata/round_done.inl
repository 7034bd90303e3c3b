// Round completion: stamp, publish, evaluate, save.
#pragma once

#include <iostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::RoundDone() {
  if (!this->data_ready) this->data_ready = true;
  this->round_time = boost::posix_time::second_clock::local_time();
  ryv::put_le(data_.round_stamp, static_cast<std::uint64_t>(get_ttime(this->round_time)),
              sizeof data_.round_stamp);
  RyvVDevice::SendSP(N, record_bytes(), sizeof(Data), false);
  this->Reset();
  this->rule_seq = 1;
  this->alarm_flag = false;
  RunCheckThreshold();
  EvaluateConfiguredRules();
  std::cout << "rvSize is " << this->rule_values.size() << '\n';
  const bool batch_alarm = RyvVDevice::DoBatchCheckThreshold(this->rule_values);
  this->alarm_flag = this->alarm_flag || batch_alarm;
  RyvVDevice::SaveDeviceHistory(record_bytes(), sizeof(Data));
  this->rule_values.clear();
}
