# Runs the layer checker on the fixture tree ROOT, which holds two wrong-way
# includes (host reaching up into nxr; a host program file other than
# nxr_unit.cpp reading the NXR record) beside allowed ones, and fails unless
# the checker refuses the tree for those two alone.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -P ${CHECKER}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "the checker passed a tree with a wrong-way include:\n${out}${err}")
endif()
string(REGEX MATCHALL "[^\n]*goes the wrong way[^\n]*" reported "${err}")
set(expected
  "host/reaches_up.h: \"nxr/nxr.h\" goes the wrong way (host may include: host line)"
  "ryvhost/live_view.cpp: \"nxr/nxr_data.h\" goes the wrong way (ryvhost may include: ryvhost line host unidata nut)")
if(NOT reported STREQUAL expected)
  message(FATAL_ERROR "expected host/reaches_up.h -> nxr/nxr.h and ryvhost/live_view.cpp -> nxr/nxr_data.h as the only faults, got:\n${err}")
endif()
