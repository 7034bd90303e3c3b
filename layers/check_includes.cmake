# Checks every #include "folder/file" under ROOT against the layer table
# below and fails, listing each include that goes the wrong way.
#
#   cmake -DROOT=<tree> -P check_includes.cmake
#
# The layers, lowest first; each may include what stands to its left and
# itself:
#   line (the serial line) <- host (the framework stand-in) <- unidata <- nxr
#   <- plugin
# The other folders sit beside or above them and take only what they use.
# Headers are named from the top of the tree, so a bare "file.h" is refused
# too.

cmake_minimum_required(VERSION 3.25)

# What each folder may include besides itself: a folder, or one file.
set(layer_line "")
set(layer_host line)
set(layer_unidata line host)
set(layer_nxr line host unidata)
set(layer_plugin line host unidata nxr)
# The NUT protocol server stands alone; the host serves its units with it.
set(layer_nut "")
# The simulator speaks the line and fills the NXR record, nothing more.
set(layer_sim line nxr/nxr_data.h nxr/nxr_tables.h)
set(layer_ryvhost line host unidata nut)
set(layer_testing line host unidata)
set(layer_reliability line nxr/nxr_data.h sim ryvhost testing)
set(layer_fuzz "")
# The installed host's tests run the programs; they include none of them.
set(layer_dist "")
set(layer_bench line host unidata nxr plugin sim ryvhost testing)

# Single files with more than their folder's row. The host knows the NXR
# unit (its record's tables, its simulator) in one file only.
set(file_extra_ryvhost/nxr_unit.cpp nxr sim)

# Test files (*_test*, *_fuzz*) also take the shared fixtures and the fuzz
# input, and in sim/ the host's transport, since they load the real plug-in
# as the host does.
set(test_extra testing fuzz)
set(test_extra_sim host)
set(test_file_regex "_(test|fuzz)[^/]*$")

# Not sources of the build: the checker's own fixtures break the rules on
# purpose, and build trees are made in the source folder.
set(skipped_folders layers)
set(skipped_folder_regex "^(build|\\.)")

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<tree> -P check_includes.cmake")
endif()
# A relative ROOT (such as ".") would make the globs below name no file.
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

file(GLOB folders RELATIVE ${ROOT} LIST_DIRECTORIES true ${ROOT}/*)
list(SORT folders)
set(faults "")
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${ROOT}/${folder} OR folder MATCHES "${skipped_folder_regex}"
     OR folder IN_LIST skipped_folders)
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp
    ${ROOT}/${folder}/*.inl)
  if(sources AND NOT DEFINED layer_${folder})
    string(APPEND faults "${folder}/: the folder has no row in the layer table\n")
    continue()
  endif()
  list(SORT sources)
  foreach(file IN LISTS sources)
    set(allowed ${folder} ${layer_${folder}} ${file_extra_${file}})
    if(file MATCHES "${test_file_regex}")
      list(APPEND allowed ${test_extra} ${test_extra_${folder}})
    endif()
    file(STRINGS ${ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "/")
        string(APPEND faults "${file}: \"${header}\" is not named from the top of the tree\n")
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" header_folder "${header}")
      if(NOT header_folder IN_LIST allowed AND NOT header IN_LIST allowed)
        string(REPLACE ";" " " may "${allowed}")
        string(APPEND faults "${file}: \"${header}\" goes the wrong way (${folder} may include: ${may})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# One line per fault, unwrapped, so that each can be read and matched whole.
if(NOT faults STREQUAL "")
  message(NOTICE "${faults}")
  message(FATAL_ERROR "includes against the layer table, listed above")
endif()
