# End-to-end tests: each test_<name>.py starts the ruvo binary through harness.py.
file(GLOB e2e_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
list(SORT e2e_scripts)
foreach(script ${e2e_scripts})
  get_filename_component(stem ${script} NAME_WE)
  string(REGEX REPLACE "^test_" "" stem ${stem})
  add_test(NAME e2e_${stem} COMMAND python3 ${script} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(e2e_${stem} PROPERTIES LABELS e2e ENVIRONMENT RUVO_BIN=${CMAKE_BINARY_DIR}/ruvo)
endforeach()
# Tests named by what they do rather than test_<name>.
foreach(script bulk_indexing_kill_test)
  add_test(NAME e2e_${script} COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/${script}.py WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(e2e_${script} PROPERTIES LABELS e2e ENVIRONMENT RUVO_BIN=${CMAKE_BINARY_DIR}/ruvo)
endforeach()
