find_package(nlohmann_json QUIET)
if(nlohmann_json_FOUND)
  ruvo_bench(json_bench DEPS framework_core_lang EXTERNAL nlohmann_json::nlohmann_json)
endif()
