# Fails when a package includes a package of its own or a higher layer
# (cmake/layers.cmake), when a directory under src/ is not placed in the
# layer order, or when an include climbs out of the include roots with "../".
#
#   cmake -DSOURCE_DIR=<dir holding src/> -P cmake/check_layering.cmake
#
# Only quoted includes are project includes: <net/if.h> is the system's.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<dir> -P check_layering.cmake")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# The first path components that name packages ("pdfsign" for pdfsign/sign):
# an include starting with one of them must resolve to a known package.
set(roots "")
foreach(pkg IN LISTS CHIPKEY_PACKAGES)
  string(REGEX REPLACE "/.*" "" root "${pkg}")
  list(APPEND roots "${root}")
endforeach()
file(GLOB children RELATIVE ${SOURCE_DIR}/src LIST_DIRECTORIES true ${SOURCE_DIR}/src/*)
foreach(child IN LISTS children)
  if(IS_DIRECTORY ${SOURCE_DIR}/src/${child})
    list(APPEND roots "${child}")
  endif()
endforeach()
list(REMOVE_DUPLICATES roots)

set(faults "")
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src
  ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cc ${SOURCE_DIR}/src/*.inc ${SOURCE_DIR}/src/*.hpp)
list(SORT files)
foreach(file IN LISTS files)
  get_filename_component(dir "${file}" DIRECTORY)
  chipkey_package_of("${dir}" own)
  if(own STREQUAL "")
    list(APPEND faults "src/${file}: src/${dir} is no package of the layer order in cmake/layers.cmake")
    continue()
  endif()
  chipkey_layer_of("${own}" own_layer)
  file(STRINGS ${SOURCE_DIR}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" target "${line}")
    if(target MATCHES "(^|/)\\.\\./")
      list(APPEND faults "src/${file}: \"${target}\" climbs out of the include root")
      continue()
    endif()
    if(NOT target MATCHES "/")
      continue()  # a file beside the includer
    endif()
    string(REGEX REPLACE "/.*" "" root "${target}")
    if(NOT root IN_LIST roots)
      continue()  # a library's header, not a package
    endif()
    get_filename_component(target_dir "${target}" DIRECTORY)
    chipkey_package_of("${target_dir}" used)
    if(used STREQUAL "")
      list(APPEND faults "src/${file}: \"${target}\" names no package of cmake/layers.cmake")
    elseif(NOT used STREQUAL own)
      chipkey_layer_of("${used}" used_layer)
      if(NOT used_layer LESS own_layer)
        list(APPEND faults "src/${file}: ${own} may not include ${used} (\"${target}\"): it is not in a lower layer")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "layering violations:\n  ${text}\nThe order is in cmake/layers.cmake.")
endif()
list(LENGTH files n)
message(STATUS "layering: ${n} files of src/ include only lower packages")
