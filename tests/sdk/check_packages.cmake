# Makes the two ZIP archives of BUILD_DIR with cpack into WORK_DIR and checks
# what each holds: the deployment every program and DLL a running service
# needs, the SDK the client library's headers, libraries and package and
# nothing of the service's own.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -P check_packages.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD_DIR WORK_DIR VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
get_filename_component(cmake_bin ${CMAKE_COMMAND} DIRECTORY)
find_program(CPACK cpack HINTS ${cmake_bin} REQUIRED)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status})")
endif()

set(failures 0)
# The files (not folders) an archive holds, in `out`.
function(list_archive archive out)
  if(NOT EXISTS ${archive})
    message(FATAL_ERROR "cpack made no ${archive}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${archive} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list ${archive}")
  endif()
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" entries "${listing}")
  list(FILTER entries EXCLUDE REGEX "/$")
  set(${out} ${entries} PARENT_SCOPE)
endfunction()

function(expect_files archive entries)
  foreach(file IN LISTS ARGN)
    if(NOT file IN_LIST entries)
      message(SEND_ERROR "${archive} lacks ${file}; it holds: ${entries}")
    endif()
  endforeach()
endfunction()

set(deploy_zip ${WORK_DIR}/VqCoreService-${VERSION}-win32.zip)
list_archive(${deploy_zip} deploy)
expect_files(${deploy_zip} "${deploy}"
  VqCoreService.exe config.ini relayhub.dll VqLib.dll VqLog.dll VqDataDef.dll VqHttp.dll VqModConfig.dll
  AudioEngine.dll netfetch.dll VqMV.dll FaultSender.exe vqctl.exe vqexample.exe)
foreach(file IN LISTS deploy)
  if(file MATCHES "/|\\.(h|a|cmake)$")
    message(SEND_ERROR "${deploy_zip} holds ${file}: the deployment is one flat folder of programs")
  endif()
endforeach()

set(sdk_zip ${WORK_DIR}/VqClient-sdk-${VERSION}-win32.zip)
list_archive(${sdk_zip} sdk)
expect_files(${sdk_zip} "${sdk}"
  include/vq/client.h include/vq/basic_types.h include/vq/little_endian.h
  lib/libvq_client.a lib/libvq_protocol.a lib/libvq_payload.a lib/librelayhub.dll.a lib/libVqLib.dll.a
  bin/relayhub.dll bin/VqLib.dll
  lib/cmake/VqClient/VqClientConfig.cmake lib/cmake/VqClient/VqClientConfigVersion.cmake
  lib/cmake/VqClient/VqClientTargets.cmake lib/cmake/VqClient/VqClientToolchain.cmake)
foreach(file IN LISTS sdk)
  # No program, no engine or service library, no header beyond the client's.
  if(file MATCHES "\\.exe$|^include/.*\\.h$" AND NOT file MATCHES "^include/vq/(client|basic_types|little_endian)\\.h$")
    message(SEND_ERROR "${sdk_zip} holds ${file}, which is not part of the client SDK "
      "(when the client library's interface now includes it, list it here)")
  endif()
  if(file MATCHES "(AudioEngine|netfetch|VqMV|VqDataDef|VqHttp|VqModConfig|FaultSender|ERRTRAP|vq_host|vq_msgcenter|vq_playcore|vq_p2p|vq_crash_core|vq_common|relayhub_transport|config\\.ini)")
    message(SEND_ERROR "${sdk_zip} holds ${file}, a part of the service")
  endif()
endforeach()
