# Runs the layer checker on the fixture tree ROOT, which holds four
# wrong-way includes (host reaching up into nxr; a host wing other than
# devices reading the NXR record; a lower host wing reaching up into the
# outlets; one outlet reaching into another) beside allowed ones, and fails
# unless the checker refuses the tree for those four alone.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -P ${CHECKER}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "the checker passed a tree with a wrong-way include:\n${out}${err}")
endif()
string(REGEX MATCHALL "[^\n]*goes the wrong way[^\n]*" reported "${err}")
set(expected
  "host/reaches_up.h: \"nxr/nxr.h\" goes the wrong way (host may include: host line jsonread)"
  "ryvhost/local/live_screen.cpp: \"nxr/nxr_data.h\" goes the wrong way (ryvhost/local may include: ryvhost/local ryvhost/ryvhost.h ryvhost/base ryvhost/devices ryvhost/model)"
  "ryvhost/model/reaches_up.h: \"ryvhost/net/live_units.h\" goes the wrong way (ryvhost/model may include: ryvhost/model ryvhost/ryvhost.h ryvhost/base ryvhost/devices line host unidata)"
  "ryvhost/net/nut/nut_upses.cpp: \"ryvhost/net/http/http_api.h\" goes the wrong way (ryvhost/net/nut may include: ryvhost/net/nut ryvhost/ryvhost.h ryvhost/base ryvhost/config ryvhost/devices ryvhost/model ryvhost/history ryvhost/net nut)")
if(NOT reported STREQUAL expected)
  message(FATAL_ERROR "expected the four wrong-way includes of the fixture as the only faults, got:\n${err}")
endif()
