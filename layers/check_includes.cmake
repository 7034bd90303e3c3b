# Checks every #include "folder/file" under ROOT against the layer table
# below and fails, listing each include that goes the wrong way.
#
#   cmake -DROOT=<tree> -P check_includes.cmake
#
# The layers, lowest first; each may include what stands to its left and
# itself:
#   line (the serial line) <- host (the framework stand-in) <- unidata <- nxr
#   <- plugin
# Below them all, text (text as a terminal shows it) <- jsonread (a JSON
# document read member by member), which whatever reads JSON may take.
# The other folders sit beside or above them and take only what they use.
# A folder without a row of its own is checked by the nearest one above it
# (ryvhost/net/x/ by ryvhost/net's), and includes from a folder with a row
# name that row: a row that allows ryvhost/net does not allow
# ryvhost/net/nut. Only a folder outside ryvhost/ that allows "ryvhost"
# takes all of it. Headers are named from the top of the tree, so a bare
# "file.h" is refused too.

cmake_minimum_required(VERSION 3.25)

# What each folder may include besides itself: a folder, or one file.
# Pure text helpers, and the JSON reader on them.
set(layer_text "")
set(layer_jsonread text)
set(layer_line "")
set(layer_host line jsonread)
set(layer_unidata line host)
set(layer_nxr line host unidata)
set(layer_plugin line host unidata nxr)
# The NUT protocol server stands alone; the host serves its units with it.
set(layer_nut "")
# The simulator speaks the line, fills the NXR record and reads its scenario,
# nothing more.
set(layer_sim line jsonread nxr/nxr_data.h nxr/nxr_tables.h)

# The host program, in wings, lowest first. ryvhost/ryvhost.h (the version)
# is everyone's.
set(layer_ryvhost "")
# The loop, sockets, private files, the host log, text formatting.
set(layer_ryvhost/base ryvhost/ryvhost.h text)
# The site configuration: every setting's parse and check.
set(layer_ryvhost/config ryvhost/ryvhost.h ryvhost/base host jsonread)
# The one place that knows device types; the only wing that reads the NXR.
set(layer_ryvhost/devices ryvhost/ryvhost.h ryvhost/base ryvhost/config host nxr sim
  jsonread)
# What a unit is to the host: its state, alarms and their words, records read.
set(layer_ryvhost/model ryvhost/ryvhost.h ryvhost/base ryvhost/devices line host unidata)
# The history database.
set(layer_ryvhost/history ryvhost/ryvhost.h ryvhost/base ryvhost/config ryvhost/model)
# A unit's device, its services and round schedule, the plug-ins.
set(layer_ryvhost/core ryvhost/ryvhost.h ryvhost/base ryvhost/config ryvhost/devices
  ryvhost/model ryvhost/history line host)
# What the host shows on its own terminal and standard output.
set(layer_ryvhost/local ryvhost/ryvhost.h ryvhost/base ryvhost/devices ryvhost/model)
# The network outlets' seam and the view of the units they share; each
# outlet below it stands alone.
set(layer_ryvhost/net ryvhost/ryvhost.h ryvhost/base ryvhost/config ryvhost/devices
  ryvhost/model ryvhost/history)
set(layer_ryvhost/net/nut ${layer_ryvhost/net} ryvhost/net nut)
set(layer_ryvhost/net/http ${layer_ryvhost/net} ryvhost/net)
set(layer_ryvhost/net/mqtt ${layer_ryvhost/net} ryvhost/net line)
# Programs on alarm events, the service manager.
set(layer_ryvhost/system ryvhost/ryvhost.h ryvhost/base ryvhost/config ryvhost/model)
# The command line and the run, which put the wings together.
set(layer_ryvhost/app ryvhost/ryvhost.h ryvhost/base ryvhost/config ryvhost/devices
  ryvhost/model ryvhost/history ryvhost/core ryvhost/local ryvhost/net ryvhost/net/nut
  ryvhost/net/http ryvhost/net/mqtt ryvhost/system line host)
# The whole program's tests run it; they take the fixtures of any wing.
set(layer_ryvhost/tests ${layer_ryvhost/app} ryvhost/app)

set(layer_testing line host unidata nxr/nxr_data.h)
set(layer_reliability line nxr/nxr_data.h sim ryvhost testing)
set(layer_fuzz "")
# The installed host's tests run the programs; they include none of them.
set(layer_dist "")
set(layer_bench line host unidata nxr plugin sim ryvhost testing)

# Test files (*_test*, *_fuzz*) also take the shared fixtures and the fuzz
# input, and in sim/ the host's transport, since they load the real plug-in
# as the host does.
set(test_extra testing fuzz)
set(test_extra_sim host)
set(test_file_regex "_(test|fuzz)[^/]*$")
# What the history's fixture file holds, for its maker (not part of the
# build) and its test, is made from the shared series of records.
set(file_extra_ryvhost/history/testdata/schema2_fixture.h testing line nxr/nxr_data.h)

# Not sources of the build: the checker's own fixtures break the rules on
# purpose, and build trees are made in the source folder.
set(skipped_folders layers)
set(skipped_folder_regex "^(build|\\.)")

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<tree> -P check_includes.cmake")
endif()
# A relative ROOT (such as ".") would make the globs below name no file.
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# row_of(OUT PATH): the nearest folder of PATH (a file's path) that has a
# row; its top folder when none has.
function(row_of out path)
  get_filename_component(dir "${path}" DIRECTORY)
  while(NOT dir STREQUAL "")
    if(DEFINED layer_${dir})
      set(${out} "${dir}" PARENT_SCOPE)
      return()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  string(REGEX REPLACE "/.*" "" top "${path}")
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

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
    row_of(row "${file}")
    set(allowed ${row} ${layer_${row}} ${file_extra_${file}})
    if(file MATCHES "${test_file_regex}")
      list(APPEND allowed ${test_extra} ${test_extra_${row}})
    endif()
    file(STRINGS ${ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "/")
        string(APPEND faults "${file}: \"${header}\" is not named from the top of the tree\n")
        continue()
      endif()
      row_of(header_row "${header}")
      set(ok FALSE)
      if(header_row IN_LIST allowed OR header IN_LIST allowed)
        set(ok TRUE)
      else()
        # A folder outside the header's own tree that allows its top takes
        # all of it.
        string(REGEX REPLACE "/.*" "" header_top "${header}")
        if(header_top IN_LIST allowed AND NOT folder STREQUAL header_top)
          set(ok TRUE)
        endif()
      endif()
      if(NOT ok)
        string(REPLACE ";" " " may "${allowed}")
        string(APPEND faults "${file}: \"${header}\" goes the wrong way (${row} may include: ${may})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# One line per fault, unwrapped, so that each can be read and matched whole.
if(NOT faults STREQUAL "")
  message(NOTICE "${faults}")
  message(FATAL_ERROR "includes against the layer table, listed above")
endif()
