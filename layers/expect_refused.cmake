# Runs the layer checker on the fixture tree ROOT, which holds exactly one
# wrong-way include (host reaching up into nxr) beside allowed ones, and
# fails unless the checker refuses the tree for that include alone.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -P ${CHECKER}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "the checker passed a tree with a wrong-way include:\n${out}${err}")
endif()
string(REGEX MATCHALL "[^\n]*goes the wrong way[^\n]*" reported "${err}")
if(NOT reported STREQUAL "host/reaches_up.h: \"nxr/nxr.h\" goes the wrong way (host may include: host line)")
  message(FATAL_ERROR "expected host/reaches_up.h -> nxr/nxr.h as the only fault, got:\n${err}")
endif()
