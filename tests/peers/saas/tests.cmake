# The stand-in SaaS peer's own test.
add_test(NAME peer_saas COMMAND python3 tests/peers/saas/test_saas.py WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
