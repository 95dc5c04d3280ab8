# The stand-in text-extraction server's conformance test (skipped without
# poppler-utils, tesseract-ocr and libvips-tools).
include(${CMAKE_CURRENT_LIST_DIR}/../python.cmake)
add_test(NAME peer_tika COMMAND ${RUVO_PYTHON} tests/peers/tika/test_tika.py WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
