# One static library per layer of the server, named tarnvale_<layer>, built from the .cpp files of
# its folder (not of its subfolders, which are layers of their own).
#
#   tarnvale_layer(<layer> <folder> [USES <layer>...] [EXCLUDE <file stem>...])
#
# USES names the layers beneath that this one links directly; they must already be declared, so
# the order of the calls is the order of the layers. tarnvale_check_layers() then adds the check
# that every include stays within a layer and the layers it builds on.

set_property(GLOBAL PROPERTY TARNVALE_LAYERS "")

function(tarnvale_layer layer folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "USES;EXCLUDE")
  foreach(below IN LISTS arg_USES)
    if(NOT TARGET tarnvale_${below})
      message(FATAL_ERROR "Layer ${layer} uses ${below}, which is not declared beneath it")
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  foreach(stem IN LISTS arg_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${folder}/${stem}\\.cpp$")
  endforeach()
  add_library(tarnvale_${layer} STATIC ${sources})
  target_include_directories(tarnvale_${layer} PUBLIC ${CMAKE_SOURCE_DIR})
  list(TRANSFORM arg_USES PREPEND tarnvale_ OUTPUT_VARIABLE libraries)
  target_link_libraries(tarnvale_${layer} PUBLIC ${libraries})
  list(JOIN arg_USES "," uses)
  set_property(GLOBAL APPEND PROPERTY TARNVALE_LAYERS "${layer}:${folder}:${uses}")
endfunction()

function(tarnvale_check_layers)
  get_property(layers GLOBAL PROPERTY TARNVALE_LAYERS)
  set(inputs "")
  set(tops "")
  foreach(entry IN LISTS layers)
    string(REGEX REPLACE "^[^:]*:([^:/]*).*" "\\1" top "${entry}")
    list(APPEND tops ${top})
  endforeach()
  list(REMOVE_DUPLICATES tops)
  foreach(top IN LISTS tops)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${top}/*.h ${CMAKE_SOURCE_DIR}/${top}/*.cpp)
    list(APPEND inputs ${files})
  endforeach()
  list(JOIN layers "|" table)
  set(stamp ${CMAKE_BINARY_DIR}/layers.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DLAYERS=${table} -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake
    COMMENT "Checking that every include stays within its layer"
    VERBATIM)
  add_custom_target(tarnvale_layers ALL DEPENDS ${stamp})
  # Nothing compiles before the check has passed.
  foreach(entry IN LISTS layers)
    string(REGEX REPLACE ":.*" "" layer "${entry}")
    add_dependencies(tarnvale_${layer} tarnvale_layers)
  endforeach()
  # The table as the check reads it, for a test of the check itself.
  set(TARNVALE_LAYER_TABLE "${table}" PARENT_SCOPE)
endfunction()
