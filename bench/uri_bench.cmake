find_package(CURL QUIET)
if(CURL_FOUND)
  ruvo_bench(uri_bench DEPS framework_lib_briskhttp EXTERNAL CURL::libcurl)
endif()
