# Installs the client SDK of BUILD_DIR afresh into WORK_DIR/sdk and builds
# examples/sdk against it, with the toolchain file the SDK carries, into
# WORK_DIR/example: what a client developer does with the SDK alone. The
# program must import no compiler DLL: the static run time came with the
# imported target.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DOBJDUMP=... -P build_sdk_example.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR OBJDUMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component sdk --prefix ${WORK_DIR}/sdk)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/sdk -B ${WORK_DIR}/example -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/sdk
  -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/sdk/lib/cmake/VqClient/VqClientToolchain.cmake)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/example)
if(NOT EXISTS ${WORK_DIR}/example/vqexample.exe)
  message(FATAL_ERROR "the build left no ${WORK_DIR}/example/vqexample.exe")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${WORK_DIR}/example/vqexample.exe OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the imports of vqexample.exe")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
if(NOT imports MATCHES "relayhub\\.dll")
  message(FATAL_ERROR "vqexample.exe does not import relayhub.dll: ${imports}")
endif()
if(imports MATCHES "libstdc|libgcc|libwinpthread")
  message(FATAL_ERROR "vqexample.exe imports a compiler DLL: ${imports}")
endif()
