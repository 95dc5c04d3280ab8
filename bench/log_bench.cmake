find_package(spdlog QUIET)
if(spdlog_FOUND)
  ruvo_bench(log_bench DEPS framework_core_logging_logger framework_core_rotate EXTERNAL spdlog::spdlog)
endif()
