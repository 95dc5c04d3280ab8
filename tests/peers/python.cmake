# The interpreter the test scripts run under, resolved once when configuring:
# "python3" on the PATH may be a version manager's shim, which costs seconds
# of shell start-up on every call.
include_guard(GLOBAL)
execute_process(COMMAND python3 -c "import sys; print(sys.executable)"
                OUTPUT_VARIABLE RUVO_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE python_found)
if(NOT python_found EQUAL 0 OR NOT RUVO_PYTHON)
  set(RUVO_PYTHON python3)
endif()
