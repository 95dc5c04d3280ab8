# The console and the widgets (web/): built by Vite into the build tree and
# embedded in the program as the file table of the web server's root.
#
#   build/web/                the sources copied from web/, with node_modules
#   build/web/dist/           what Vite writes: the table's folder
#
# `npm ci` runs only when package-lock.json changes (its stamp lives in the
# copied node_modules); the Vite build runs when a source changes. With
# RUVO_WEB=OFF (the ThreadSanitizer tree) nothing of this runs and the table
# holds only the static files of .public/.
option(RUVO_WEB "Build the web console with npm and Vite" ON)
set(RUVO_WEB_DIR ${CMAKE_BINARY_DIR}/web)

if(RUVO_WEB)
  find_program(NPM_PROGRAM npm REQUIRED)
  set(web_src ${CMAKE_SOURCE_DIR}/web)
  set(web_lock_stamp ${RUVO_WEB_DIR}/node_modules/.ruvo-lock-stamp)
  add_custom_command(
    OUTPUT ${web_lock_stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${RUVO_WEB_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${web_src}/package.json ${web_src}/package-lock.json ${RUVO_WEB_DIR}/
    COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${web_lock_stamp}
    WORKING_DIRECTORY ${RUVO_WEB_DIR}
    DEPENDS ${web_src}/package.json ${web_src}/package-lock.json
    COMMENT "npm ci for the web console"
    VERBATIM)

  file(GLOB_RECURSE web_inputs CONFIGURE_DEPENDS
       ${web_src}/src/* ${web_src}/e2e/* ${web_src}/widgets/* ${CMAKE_SOURCE_DIR}/.public/*)
  set(web_top_files eslint.config.js index.html tsconfig.json vite.config.ts vite.widgets.config.ts vitest.e2e.config.ts)
  set(web_top_paths)
  foreach(f ${web_top_files})
    list(APPEND web_top_paths ${web_src}/${f})
  endforeach()
  set(web_dist_stamp ${RUVO_WEB_DIR}/dist.stamp)
  # The copy is made anew each time, so a file removed from web/ is gone
  # from the build too.
  set(web_copy)
  foreach(d src e2e widgets)
    if(EXISTS ${web_src}/${d})
      list(APPEND web_copy COMMAND ${CMAKE_COMMAND} -E rm -rf ${RUVO_WEB_DIR}/${d}
                           COMMAND ${CMAKE_COMMAND} -E copy_directory ${web_src}/${d} ${RUVO_WEB_DIR}/${d})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${web_dist_stamp}
    ${web_copy}
    COMMAND ${CMAKE_COMMAND} -E copy ${web_top_paths} ${RUVO_WEB_DIR}/
    COMMAND node_modules/.bin/tsc --noEmit -p .
    COMMAND ${CMAKE_COMMAND} -E env RUVO_WEB_PUBLIC=${CMAKE_SOURCE_DIR}/.public RUVO_WEB_OUT=dist
            node_modules/.bin/vite build --logLevel warn
    # The widgets after the console: its build empties dist/.
    COMMAND ${CMAKE_COMMAND} -E env RUVO_WEB_OUT=dist RUVO_WIDGET=searchbox
            node_modules/.bin/vite build -c vite.widgets.config.ts --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E env RUVO_WEB_OUT=dist RUVO_WIDGET=fullscreen
            node_modules/.bin/vite build -c vite.widgets.config.ts --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${web_dist_stamp}
    WORKING_DIRECTORY ${RUVO_WEB_DIR}
    DEPENDS ${web_lock_stamp} ${web_inputs} ${web_top_paths}
    COMMENT "Building the web console"
    VERBATIM)
  add_custom_target(web_bundle DEPENDS ${web_dist_stamp})
  set(RUVO_UI_FOLDER ${RUVO_WEB_DIR}/dist)
  set(RUVO_UI_STAMP ${web_dist_stamp})
else()
  set(RUVO_UI_FOLDER ${CMAKE_SOURCE_DIR}/.public)
  set(RUVO_UI_STAMP)
endif()

# The console's unit tests, and one browser test per file of web/e2e/: each
# starts its own ruvo with the stand-in peers and drives Debian's Chromium.
if(RUVO_WEB)
  add_test(NAME web_unit COMMAND node_modules/.bin/vitest run WORKING_DIRECTORY ${RUVO_WEB_DIR})
  add_test(NAME web_lint COMMAND node_modules/.bin/eslint --max-warnings 0 .
           WORKING_DIRECTORY ${RUVO_WEB_DIR})
  file(GLOB web_browser_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/e2e/*.e2e.ts)
  foreach(test ${web_browser_tests})
    get_filename_component(stem ${test} NAME_WE)
    add_test(NAME web_browser_${stem}
             COMMAND node_modules/.bin/vitest run --config vitest.e2e.config.ts e2e/${stem}.e2e.ts
             WORKING_DIRECTORY ${RUVO_WEB_DIR})
    set_tests_properties(web_browser_${stem} PROPERTIES LABELS e2e
      ENVIRONMENT "RUVO_BIN=${CMAKE_BINARY_DIR}/ruvo;RUVO_ROOT=${CMAKE_SOURCE_DIR};RUVO_SCREENSHOTS=${CMAKE_BINARY_DIR}/console-screenshots")
  endforeach()
endif()
