# The stand-in LLM server's conformance test, and its check with the official npm
# clients (installed under the build tree at test time; skipped when npm cannot
# install them).
include(${CMAKE_CURRENT_LIST_DIR}/../python.cmake)
add_test(NAME peer_llm COMMAND ${RUVO_PYTHON} tests/peers/llm/test_llm.py
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
add_test(NAME peer_llm_clients
         COMMAND ${RUVO_PYTHON} tests/peers/llm/clients.py ${CMAKE_BINARY_DIR}/npm/llm-clients
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(peer_llm_clients PROPERTIES SKIP_RETURN_CODE 77)
