# The stand-in SaaS peer's own test.
include(${CMAKE_CURRENT_LIST_DIR}/../python.cmake)
add_test(NAME peer_saas COMMAND ${RUVO_PYTHON} tests/peers/saas/test_saas.py WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
