# Fails when a source file includes a header from a layer that its own layer does not build on.
#
#   cmake -DSOURCE_DIR=<tree> -DLAYERS=<table> [-DSTAMP=<file>] -P CheckLayers.cmake
#
# LAYERS is a "|"-separated list of "name:folder:below,below" entries, bottom layer first, each
# naming the layers it links directly; a layer may include from those and, through them, from
# everything beneath. Every
# folder is one layer (a subfolder is a layer of its own, never part of its parent's), and every
# .h/.cpp under the top folders of the table must be in one, so that no new folder escapes the rule.
# Only quoted includes of files in the tree are judged: system headers and generated files are not
# layered.

cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE_DIR OR NOT LAYERS)
  message(FATAL_ERROR "CheckLayers.cmake needs SOURCE_DIR and LAYERS")
endif()

string(REPLACE "|" ";" LAYERS "${LAYERS}")
set(layer_names "")
set(top_folders "")
foreach(entry IN LISTS LAYERS)
  string(REPLACE ":" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 folder)
  set(below "")
  list(LENGTH fields field_count)
  if(field_count GREATER 2)
    list(GET fields 2 below)
    string(REPLACE "," ";" below "${below}")
  endif()
  foreach(dependency IN LISTS below)
    if(NOT dependency IN_LIST layer_names)
      message(FATAL_ERROR "Layer ${name} builds on ${dependency}, which is not a layer beneath it")
    endif()
  endforeach()
  list(APPEND layer_names ${name})
  set(folder_of_${name} "${folder}")
  string(MAKE_C_IDENTIFIER "${folder}" folder_id)
  set(layer_in_${folder_id} ${name})
  # Layers come bottom-up, so the closure of each dependency is already known.
  set(reach_${name} "")
  foreach(dependency IN LISTS below)
    list(APPEND reach_${name} ${dependency} ${reach_${dependency}})
  endforeach()
  list(REMOVE_DUPLICATES reach_${name})
  string(REGEX REPLACE "/.*" "" top "${folder}")
  list(APPEND top_folders ${top})
endforeach()
list(REMOVE_DUPLICATES top_folders)

# The layer of a file in the tree, by its folder; empty when the folder is no layer.
function(layer_of_path path out)
  get_filename_component(folder "${path}" DIRECTORY)
  string(MAKE_C_IDENTIFIER "${folder}" folder_id)
  if(DEFINED layer_in_${folder_id})
    set(${out} ${layer_in_${folder_id}} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(violations "")
foreach(top IN LISTS top_folders)
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${top}/*.h" "${SOURCE_DIR}/${top}/*.cpp")
  list(SORT files)
  foreach(file IN LISTS files)
    layer_of_path("${file}" layer)
    if(NOT layer)
      get_filename_component(folder "${file}" DIRECTORY)
      list(APPEND violations "${file}: the folder ${folder} belongs to no layer")
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      # A quoted include is looked for beside the including file first, then from the tree's root.
      get_filename_component(folder "${SOURCE_DIR}/${file}" DIRECTORY)
      if(EXISTS "${folder}/${header}")
        get_filename_component(resolved "${folder}/${header}" ABSOLUTE)
        file(RELATIVE_PATH header "${SOURCE_DIR}" "${resolved}")
      elseif(NOT EXISTS "${SOURCE_DIR}/${header}")
        continue()
      endif()
      layer_of_path("${header}" header_layer)
      if(header_layer STREQUAL layer OR header_layer IN_LIST reach_${layer})
        continue()
      endif()
      if(reach_${layer})
        string(REPLACE ";" ", " allowed "${reach_${layer}}")
      else()
        set(allowed "no other layer")
      endif()
      if(header_layer)
        set(where "from layer ${header_layer}")
      else()
        set(where "which is in no layer")
      endif()
      list(APPEND violations
           "${file} (layer ${layer}) includes \"${header}\" ${where}, but ${layer} builds on ${allowed}")
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Layer violation: a file includes from a layer it does not build on\n  ${text}\n"
                      "Move the code down to a layer both can use or hand the value in from above; a new "
                      "folder needs its layer in CMakeLists.txt.")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
