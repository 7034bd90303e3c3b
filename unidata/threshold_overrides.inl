// Threshold overrides from the settings document.
#pragma once

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::ReadThresholdSettings(const Json::Value& /*settings*/) {}
