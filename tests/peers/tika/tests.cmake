# The stand-in text-extraction server's conformance test (skipped without
# poppler-utils, tesseract-ocr and libvips-tools).
add_test(NAME peer_tika COMMAND python3 tests/peers/tika/test_tika.py WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
