# Checks the libraries' layering; run as `cmake -DROOT=<source folder> -P CheckLayers.cmake`.
#
# Under ROOT/VelmoraOutside, each folder is one library with a rank:
#   platform/ 0, messages/ 1, helperwork/ 2, the folder itself (VelmoraOutside) 3, helperside/ 3,
#   glib/ 4 (VelmoraOutsideGLib, the application side for GLib main loops), qt/ 4
#   (VelmoraOutsideQt, the application side for Qt), gobject/ 5 (VelmoraGObject, the
#   application side as a C library of GObject types).
# A file may include headers of its own library and of libraries of a lower rank; the
# libraries of one rank never include each other, nor do glib/, qt/ and gobject/ include
# helperside/.
# Generated headers (BuildSettings.h, TrustAnchorsPem.h) are the build's and may be included
# anywhere. Every .h and .cpp file of a library must be named in its folder's CMakeLists.txt.
# Each breach is printed on a line of its own; any breach fails the check.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "CheckLayers.cmake needs -DROOT=<source folder>")
endif()
set(base ${ROOT}/VelmoraOutside)
set(generated BuildSettings.h TrustAnchorsPem.h)

# The library that holds `path` (relative to VelmoraOutside/): its folder name, or "outside".
function(library_of path out)
  if(path MATCHES "^(platform|messages|helperwork|helperside|glib|qt|gobject)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} outside PARENT_SCOPE)
  endif()
endfunction()

function(rank_of library out)
  set(platform 0)
  set(messages 1)
  set(helperwork 2)
  set(outside 3)
  set(helperside 3)
  set(glib 4)
  set(qt 4)
  set(gobject 5)
  set(${out} ${${library}} PARENT_SCOPE)
endfunction()

set(breaches "")
file(GLOB_RECURSE files RELATIVE ${base} ${base}/*.h ${base}/*.cpp)
list(SORT files)
foreach(file IN LISTS files)
  library_of(${file} own)
  rank_of(${own} ownRank)

  # Named in its folder's CMakeLists.txt (platform/linux/ belongs to platform/).
  if(own STREQUAL "outside")
    set(folder "")
    set(named ${file})
  else()
    set(folder ${own}/)
    string(REGEX REPLACE "^${own}/" "" named ${file})
  endif()
  set(lists ${base}/${folder}CMakeLists.txt)
  if(EXISTS ${lists})
    file(READ ${lists} listed)
  else()
    set(listed "")
  endif()
  string(REGEX MATCH "(^|[ \t\n(])${named}([ \t\n)]|$)" found "${listed}")
  if(NOT found)
    list(APPEND breaches "${file} is not named in VelmoraOutside/${folder}CMakeLists.txt")
  endif()

  file(STRINGS ${base}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"VelmoraOutside/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"VelmoraOutside/([^\"]*)\".*$" "\\1" header "${line}")
    if(header IN_LIST generated)
      continue()
    endif()
    library_of(${header} target)
    rank_of(${target} targetRank)
    if((NOT target STREQUAL own AND NOT targetRank LESS ownRank) OR
       (own MATCHES "^(glib|qt|gobject)$" AND target STREQUAL "helperside"))
      list(APPEND breaches "${file} (${own}) includes VelmoraOutside/${header} (${target})")
    endif()
  endforeach()
endforeach()

if(breaches)
  foreach(breach IN LISTS breaches)
    message("layering: ${breach}")
  endforeach()
  message(FATAL_ERROR "the libraries' layering is broken (see above)")
endif()
list(LENGTH files count)
message("layering: ${count} files of the libraries keep their layers")
