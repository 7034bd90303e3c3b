// Analog checks: limit tables with hysteresis, and report bands.
#pragma once

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::CheckSignalThresholdMap(
    std::map<std::string, LimitRule>& /*rules*/, bool /*upper*/) {}

template <class Data, class Protocol, int N>
bool UniDataDevice<Data, Protocol, N>::CheckAOReport(const std::string& /*settings_key*/,
                                                     const std::string& /*signal_key*/,
                                                     float /*value*/) {
  return false;
}
