# Every check_<name>.py here drives built probes from the outside; each is one CTest test.
# check_probes.py (the shared table runner, whose helpers the others import) is "probe_checks",
# the others are "probe_<name>".
include(${CMAKE_CURRENT_LIST_DIR}/../peers/python.cmake)
file(GLOB probe_check_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/check_*.py)
list(SORT probe_check_scripts)
foreach(script ${probe_check_scripts})
  get_filename_component(stem ${script} NAME_WE)
  string(REGEX REPLACE "^check_" "" stem ${stem})
  if(stem STREQUAL "probes")
    set(test_name probe_checks)
  else()
    set(test_name probe_${stem})
  endif()
  add_test(NAME ${test_name} COMMAND ${RUVO_PYTHON} ${script} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${test_name} PROPERTIES ENVIRONMENT RUVO_PROBES=${CMAKE_BINARY_DIR}/tests/probes)
endforeach()

# The disk queue's durability under SIGKILL: acknowledged messages survive.
add_test(NAME probe_disk_queue_kill COMMAND ${RUVO_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/disk_queue_kill_test.py
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(probe_disk_queue_kill PROPERTIES ENVIRONMENT RUVO_PROBES=${CMAKE_BINARY_DIR}/tests/probes)
