find_package(CURL QUIET)
if(CURL_FOUND)
  ruvo_bench(client_bench DEPS framework_lib_briskhttp EXTERNAL CURL::libcurl)
endif()
