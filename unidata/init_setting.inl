// Device settings: data id, operator mode, rule sources, transport.
#pragma once

template <class Data, class Protocol, int N>
bool UniDataDevice<Data, Protocol, N>::InitSetting(const Json::Value& settings) {
  ryv::put_le(data_.record_data_id, this->DataId(), sizeof data_.record_data_id);
  return Protocol::InitSetting(settings);
}
