# The condition mode of pipeline_probe, built into that probe (whose fragment
# sorts before this one) once it exists.
if(TARGET pipeline_probe)
  target_sources(pipeline_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_probe_condition.cpp)
  target_link_libraries(pipeline_probe PRIVATE framework_core_conditions)
endif()
