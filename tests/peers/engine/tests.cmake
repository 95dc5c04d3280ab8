# The stand-in engine's answers to the clause kinds of ruvo's searches, against the
# answers recorded on a small fixture, also after a restart from its data directory.
include(${CMAKE_CURRENT_LIST_DIR}/../python.cmake)
add_test(NAME peer_engine_answers COMMAND ${RUVO_PYTHON} tests/peers/engine/test_answers.py
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
