# The client SDK: `cmake --install BUILD --component sdk --prefix DIR` lays
# out the client library's public headers, the client library and every
# library it links (static archives, and the import libraries and DLLs of the
# shared ones), the toolchain file, and a CMake package, so that
#
#   find_package(VqClient CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE VqClient::client)
#
# builds a client with nothing else to name. The libraries are found by
# walking the client library's link interface, so a source or a dependency
# added to it is packaged without an edit here.
#
# The SDK's rules are left out of a plain `cmake --install BUILD` (the
# deployment) and installed only when the sdk component is asked for.

include(CMakePackageConfigHelpers)

# The targets `target` links, directly or through others, that this project
# builds: every one the package must export. `out` receives them, `target`
# first.
function(vq_sdk_link_closure target out)
  set(seen ${target})
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      # Private links of a static library come as $<LINK_ONLY:name>;
      # links made from another folder carry ::@(folder) markers.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link MATCHES "^::@" OR NOT TARGET ${link} OR link IN_LIST seen)
        continue()
      endif()
      get_target_property(imported ${link} IMPORTED)
      if(imported)
        continue()
      endif()
      list(APPEND seen ${link})
      list(APPEND pending ${link})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The headers `entries` (paths below `base`) and every "vq/..." header they
# include, directly or through others: the public headers of the SDK.
function(vq_sdk_header_closure base out)
  set(seen)
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST seen)
      continue()
    endif()
    if(NOT EXISTS ${base}/${header})
      message(FATAL_ERROR "SDK header ${header} not found in ${base}")
    endif()
    list(APPEND seen ${header})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${base}/${header})
    file(STRINGS ${base}/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"vq/[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"(vq/[^\"]+)\".*$" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# vq_sdk_install(TARGET t EXPORT_NAME name PACKAGE name INCLUDE_BASE dir
#                HEADERS header... LINK_OPTIONS option...)
# installs the SDK of target t (component sdk) as the CMake package PACKAGE
# with the imported target PACKAGE::name. LINK_OPTIONS travel with the
# imported target (the run-time flags every program on it must be linked
# with); TOOLCHAIN is the toolchain file shipped beside the package.
function(vq_sdk_install)
  cmake_parse_arguments(ARG "" "TARGET;EXPORT_NAME;PACKAGE;INCLUDE_BASE;TOOLCHAIN" "HEADERS;LINK_OPTIONS" ${ARGN})
  set(package_dir lib/cmake/${ARG_PACKAGE})

  vq_sdk_header_closure(${ARG_INCLUDE_BASE} headers ${ARG_HEADERS})
  foreach(header IN LISTS headers)
    get_filename_component(sub ${header} DIRECTORY)
    install(FILES ${ARG_INCLUDE_BASE}/${header} DESTINATION include/${sub} COMPONENT sdk EXCLUDE_FROM_ALL)
  endforeach()

  vq_sdk_link_closure(${ARG_TARGET} libraries)
  foreach(library IN LISTS libraries)
    # Include folders of the source tree serve the build only; the installed
    # headers are found through the root target's include folder.
    get_target_property(dirs ${library} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      set(wrapped)
      foreach(dir IN LISTS dirs)
        if(dir MATCHES "^\\$<")
          list(APPEND wrapped "${dir}")
        else()
          list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
        endif()
      endforeach()
      set_property(TARGET ${library} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
    endif()
    install(TARGETS ${library} EXPORT ${ARG_PACKAGE}Targets
      ARCHIVE DESTINATION lib COMPONENT sdk EXCLUDE_FROM_ALL
      RUNTIME DESTINATION bin COMPONENT sdk EXCLUDE_FROM_ALL)
  endforeach()

  set_property(TARGET ${ARG_TARGET} PROPERTY EXPORT_NAME ${ARG_EXPORT_NAME})
  set_property(TARGET ${ARG_TARGET} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES "$<INSTALL_INTERFACE:include>")
  foreach(option IN LISTS ARG_LINK_OPTIONS)
    set_property(TARGET ${ARG_TARGET} APPEND PROPERTY INTERFACE_LINK_OPTIONS "$<INSTALL_INTERFACE:${option}>")
  endforeach()
  # The public headers declare IUnknown themselves (basic_types.h), so a
  # client's <windows.h> must leave out the COM headers, as ours does.
  set_property(TARGET ${ARG_TARGET} APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
    "$<INSTALL_INTERFACE:WIN32_LEAN_AND_MEAN>")

  install(EXPORT ${ARG_PACKAGE}Targets NAMESPACE ${ARG_PACKAGE}:: DESTINATION ${package_dir}
    COMPONENT sdk EXCLUDE_FROM_ALL)
  set(config ${CMAKE_CURRENT_BINARY_DIR}/sdk/${ARG_PACKAGE}Config.cmake)
  file(WRITE ${config}
    "# ${ARG_PACKAGE}: the imported target ${ARG_PACKAGE}::${ARG_EXPORT_NAME} and the libraries it links.\n"
    "# Build with the toolchain file beside this one (${ARG_PACKAGE}Toolchain.cmake).\n"
    "if(NOT CMAKE_SYSTEM_NAME STREQUAL \"${CMAKE_SYSTEM_NAME}\")\n"
    "  set(${ARG_PACKAGE}_FOUND FALSE)\n"
    "  string(CONCAT ${ARG_PACKAGE}_NOT_FOUND_MESSAGE \"built for ${CMAKE_SYSTEM_NAME}, not \${CMAKE_SYSTEM_NAME}: configure with \"\n"
    "    \"-DCMAKE_TOOLCHAIN_FILE=\${CMAKE_CURRENT_LIST_DIR}/${ARG_PACKAGE}Toolchain.cmake\")\n"
    "  return()\n"
    "endif()\n"
    "include(\${CMAKE_CURRENT_LIST_DIR}/${ARG_PACKAGE}Targets.cmake)\n")
  # The version file also refuses a consumer whose pointer size differs.
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/sdk/${ARG_PACKAGE}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${config} ${CMAKE_CURRENT_BINARY_DIR}/sdk/${ARG_PACKAGE}ConfigVersion.cmake
    DESTINATION ${package_dir} COMPONENT sdk EXCLUDE_FROM_ALL)
  if(ARG_TOOLCHAIN)
    install(FILES ${ARG_TOOLCHAIN} DESTINATION ${package_dir} RENAME ${ARG_PACKAGE}Toolchain.cmake
      COMPONENT sdk EXCLUDE_FROM_ALL)
  endif()
endfunction()
