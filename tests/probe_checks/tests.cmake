add_test(NAME probe_checks COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/probe_checks/check_probes.py
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(probe_checks PROPERTIES ENVIRONMENT RUVO_PROBES=${CMAKE_BINARY_DIR}/tests/probes)
add_test(NAME probe_brisk_serve COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/probe_checks/check_brisk_serve.py
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(probe_brisk_serve PROPERTIES ENVIRONMENT RUVO_PROBES=${CMAKE_BINARY_DIR}/tests/probes)
