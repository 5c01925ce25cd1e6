# jQuery for the web pages: node_modules/jquery of the source tree, as
# package-lock.json pins it (never committed).
#
# ostrapel_find_jquery(<source dir> <variable>) sets <variable> to the path of
# jquery.min.js. When it is missing and the tree has no node_modules yet, it
# runs `npm ci --omit=dev` there when npm is installed: that installs jQuery
# alone, checked against the lockfile. Otherwise, or when npm fails, the
# configure stops and says how to get it: pages without jQuery do not work.
# A node_modules that exists without jQuery is left alone, because npm ci
# would remove whatever else it holds (the test peers, or a shared folder
# it links to).
function(ostrapel_find_jquery source_dir out_var)
  set(jquery ${source_dir}/node_modules/jquery/dist/jquery.min.js)
  set(how "Get jQuery 2.1.0 with `npm ci --omit=dev` in ${source_dir} (npm from Debian's "
          "package npm), or run `bash scripts/deps.sh build` as root there, then configure "
          "again.")
  if(NOT EXISTS ${jquery})
    if(EXISTS ${source_dir}/node_modules OR IS_SYMLINK ${source_dir}/node_modules)
      message(FATAL_ERROR "node_modules/jquery is missing: the web pages need it, and "
                          "node_modules exists, so it is not replaced here. Run `npm ci` in "
                          "${source_dir} (it makes node_modules anew as package-lock.json "
                          "pins it), then configure again.")
    endif()
    find_program(OSTRAPEL_NPM npm)
    if(NOT OSTRAPEL_NPM)
      message(FATAL_ERROR "node_modules/jquery is missing: the web pages need it, and npm is "
                          "not installed. " ${how})
    endif()
    message(STATUS "node_modules/jquery is missing: npm ci --omit=dev installs jQuery")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env npm_config_cache=${source_dir}/.cache/npm
              ${OSTRAPEL_NPM} ci --omit=dev --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY ${source_dir}
      RESULT_VARIABLE result
      OUTPUT_VARIABLE output
      ERROR_VARIABLE output)
    if(NOT result EQUAL 0 OR NOT EXISTS ${jquery})
      message(FATAL_ERROR "node_modules/jquery is missing and `npm ci --omit=dev` did not "
                          "install it (${result}):\n${output}\n" ${how})
    endif()
  endif()
  set(${out_var} ${jquery} PARENT_SCOPE)
endfunction()
