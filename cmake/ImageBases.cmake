# Images that Wine can map instead of copy. Wine maps a PE image's sections
# straight from the file only when the file alignment is the page size (set
# for every image in the toolchain file), and only when the image loads at
# its preferred base: a relocated image gets private copies of the pages the
# relocations touch. vq_assign_image_bases() gives every DLL of the build its
# own base, in the order of the targets' names, one slot of kSlot bytes each,
# from 0x10000000 up: above the programs (0x00400000) and their early heaps,
# below Wine's own libraries. A library larger than its slot is an error of
# the layout test (tests/host), not a silent overlap.
set(VQ_IMAGE_BASE_FIRST 0x10000000)
set(VQ_IMAGE_BASE_SLOT 0x01000000)

# The targets of dir and every folder below it.
function(vq_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vq_collect_targets(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vq_assign_image_bases)
  vq_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(libraries)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      list(APPEND libraries ${target})
    endif()
  endforeach()
  list(SORT libraries)
  set(base ${VQ_IMAGE_BASE_FIRST})
  foreach(library ${libraries})
    math(EXPR hex "${base}" OUTPUT_FORMAT HEXADECIMAL)
    target_link_options(${library} PRIVATE -Wl,--image-base,${hex})
    math(EXPR base "${base} + ${VQ_IMAGE_BASE_SLOT}")
  endforeach()
endfunction()
