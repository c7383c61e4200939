# Fails when an object file of the service other than the crash handler's
# has a dynamic initialiser. The crash handler counts on being the only one:
# constant initialisation of everything else then completes before it is
# constructed, which makes it the last static object constructed and its
# exit handler the first to run.
#
#   cmake -DNM=<nm> -DOBJECTS=<a|b|...> -DALLOWED=<file name> -P static_init_check.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
list(LENGTH objects count)
if(count EQUAL 0)
  message(FATAL_ERROR "no object files given")
endif()
set(offenders "")
set(allowed_seen FALSE)
foreach(object IN LISTS objects)
  execute_process(COMMAND ${NM} ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  # GCC and Clang name a translation unit's dynamic initialiser so.
  if(symbols MATCHES "_GLOBAL__sub_I_")
    get_filename_component(name ${object} NAME)
    if(name MATCHES "^${ALLOWED}")
      set(allowed_seen TRUE)
    else()
      list(APPEND offenders ${object})
    endif()
  endif()
endforeach()
if(NOT allowed_seen)
  message(FATAL_ERROR "the crash handler's own initialiser was not found among ${count} object files")
endif()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "static objects with dynamic initialisation besides the crash handler:\n  ${text}")
endif()
message(STATUS "${count} object files: only the crash handler is initialised dynamically")
