// The NXR record's named signals and status rules, as tables.
//
// The signal query answers from kNxrSignals and the built-in status rules
// report kNxrStatusRules, each walked by one loop; the host program reads
// records for people with the same tables. The texts are the alarm texts the
// host receives, byte for byte (UTF-8, full-width parentheses and blanks
// included).
#pragma once

#include <cstddef>

#include "host/record_fields.h"
#include "nxr/nxr_data.h"

inline constexpr ryv::SignalField kNxrSignals[] = {
    {"in_va", "V", nxr_offset::kInVa, "input voltage L1"},
    {"in_vb", "V", nxr_offset::kInVb, "input voltage L2"},
    {"in_vc", "V", nxr_offset::kInVc, "input voltage L3"},
    {"out_va", "V", nxr_offset::kOutVa, "output voltage L1"},
    {"out_vb", "V", nxr_offset::kOutVb, "output voltage L2"},
    {"out_vc", "V", nxr_offset::kOutVc, "output voltage L3"},
    {"out_ia", "A", nxr_offset::kOutIa, "output current L1"},
    {"out_ib", "A", nxr_offset::kOutIb, "output current L2"},
    {"out_ic", "A", nxr_offset::kOutIc, "output current L3"},
    {"dc_v", "V", nxr_offset::kDcV, "DC bus 1 voltage"},
    {"dc_v2", "V", nxr_offset::kDcV2, "DC bus 2 voltage"},
};

// Every rule has level 1 and compares its unsigned status byte for equality.
inline constexpr ryv::StatusItem kNxrStatusRules[] = {
    {"NXR_1", "2A2430401", "不同步故障告警", "不同步故障告警", 82, 3, 1, "units not synchronised"},
    {"NXR_2", "2A2417001", "输出电源中断告警", "主路电压异常", 83, 240, 1,
     "mains voltage abnormal"},
    {"NXR_3", "2A2430801", "UPS整流器故障告警", "整流器故障告警", 84, 240, 1, "rectifier fault"},
    {"NXR_4", "2A2430701", "UPS逆变器故障告警", "逆变器故障告警", 85, 240, 1, "inverter fault"},
    {"NXR_5", "2A2215E04", "旁路电源线电压过高", "旁路状态（电压或频率）超限", 86, 240, 1,
     "bypass voltage or frequency out of limits"},
    {"NXR_6", "2A2227402", "蓄电池组总电压过低", "电池组1 低于下限（关机点）", 87, 240, 1,
     "battery group 1 below its lower limit"},
    {"NXR_7", "2A2227404", "蓄电池组总电压过高", "电池组1 高于上限（电压过高 ）", 87, 241, 1,
     "battery group 1 above its upper limit"},
    {"NXR_22", "2A2431C01", "风机故障告警", "风扇故障告警", 102, 240, 1, "fan fault"},
    {"NXR_23", "2A2240104", "设备温度过高", "温度过高告警", 103, 240, 1, "over-temperature"},
    {"NXR_24", "2A2433701", "即将停机告警", "紧急关机", 104, 240, 1, "emergency shutdown"},
    {"NXR_28", "2A2415401", "旁路电源故障告警", "旁路故障告警", 108, 240, 1, "bypass fault"},
    {"NXR_38", "2A2420801", "电池组接触器故障告警", "电池组1接触器故障", 118, 240, 1,
     "battery group 1 contactor fault"},
    {"NXR_39", "2A2420801", "电池组接触器故障告警", "电池组2接触器故障", 119, 240, 2,
     "battery group 2 contactor fault"},
    {"NXR_40", "2A2433801", "电池变换器告警", "电池组1变换器故障", 120, 240, 1,
     "battery group 1 converter fault"},
    {"NXR_41", "2A2433801", "电池变换器告警", "电池组2变换器故障", 121, 240, 2,
     "battery group 2 converter fault"},
    {"NXR_52", "2A2227204", "电池组1温度过高", "电池组1温度过高", 130, 240, 1,
     "battery group 1 over-temperature"},
    {"NXR_53", "2A2227204", "电池组2温度过高", "电池组2温度过高", 131, 240, 2,
     "battery group 2 over-temperature"},
    {"NXR_62", "2A2410B01", "主机输入熔丝故障告警", "主路熔丝断", 140, 240, 1,
     "main input fuse blown"},
    {"NXR_71", "2A2410C01", "主机输出熔丝故障告警", "输出熔丝断", 149, 240, 1, "output fuse blown"},
    {"NXR_75", "2A2211004", "输出相电压过高", "交流输出过压", 153, 240, 1,
     "AC output over-voltage"},
    {"NXR_76", "2A2211804", "交流输出电流过高", "逆变器过流", 154, 240, 1, "inverter over-current"},
    {"NXR_82", "2A2400201", "通信故障告警", "整流通讯故障", 160, 240, 1,
     "rectifier communication fault"},
    {"NXR_83", "2A2400201", "通信故障告警", "逆变通讯故障", 161, 240, 2,
     "inverter communication fault"},
    {"NXR_90", "2A2220105", "逆变器输入电压异常", "输出电压异常", 168, 240,
     ryv::kInstanceFromRuleSeq, "output voltage abnormal"},
};

constexpr bool nxr_signals_in_block41() {
  for (const ryv::SignalField& s : kNxrSignals)
    if (s.offset < offsetof(NXR_Data_t, block41) || s.offset + 4 > offsetof(NXR_Data_t, block43))
      return false;
  return true;
}
static_assert(nxr_signals_in_block41());

constexpr bool nxr_status_in_block44() {
  for (const ryv::StatusItem& rule : kNxrStatusRules)
    if (rule.offset < offsetof(NXR_Data_t, block44) ||
        rule.offset >= offsetof(NXR_Data_t, table_e1))
      return false;
  return true;
}
static_assert(nxr_status_in_block44());
