// Rule files under ./ini/: search and loading.
#pragma once

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::LoadRuleFile(const std::string& /*operator_word*/) {}
