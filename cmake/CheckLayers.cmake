# The layers of the sources, and a check that each folder includes only what its
# layer may use: cmake -DROOT=<repository> -P cmake/CheckLayers.cmake
#
# A folder is a top folder of the repository, or one of NimbraUpdate/; an include
# names the folder its header lives in ("core/UpdateCore.h"). Tests and benchmarks
# may use every folder and are not read.
#
# Bottom up, each folder with the folders it may use besides itself:
set(NIMBRA_LAYERS
  # The virtual bus contract: entry names, identity files, listings. No OS calls.
  "bus:"
  # One header per OS service, one source per OS; serves the bus's devices too.
  "platform:bus"
  # The maker's libraries' headers and their Windows binding (import libraries, thunks).
  "maker:platform"
  # Our stand-ins of the maker's libraries, on the platform layer.
  "standins:maker platform"
  # The flash library (KorvatSarnUpdate): the boot-loader protocol over the platform's port.
  "flashlib:maker platform"
  # The virtual logger: the bus's other end; waits on its own sockets with platform/Deadline.h.
  "simulator:bus platform"
  # The program's catalogue, dialog texts and pictures.
  "res:"
  # The program's bottom: shared state, helpers, log channel, language, window interface.
  "common:res platform"
  # Device queries over the command link, the update-management file and policy.
  "device:common maker platform res"
  # The network-module transfer: worker, record sender, prompt poll.
  "netmodule:device common maker platform res"
  # The update's sequence, its services bound to the library, device and module; the lock.
  "core:netmodule device common flashlib maker platform res"
  # The front ends, each over the core.
  "cli:core netmodule device common flashlib maker platform res"
  "qt:core netmodule device common flashlib maker platform res"
  "win32:core netmodule device common flashlib maker platform res"
  # The log viewer.
  "tools:common platform res")

cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<repository> -P CheckLayers.cmake")
endif()
set(_known)
foreach(_entry ${NIMBRA_LAYERS})
  string(REPLACE ":" ";" _parts "${_entry}")
  list(GET _parts 0 _folder)
  set(_uses_${_folder})
  list(LENGTH _parts _n)
  if(_n GREATER 1)
    list(GET _parts 1 _uses)
    string(REPLACE " " ";" _uses_${_folder} "${_uses}")
  endif()
  # A folder uses only folders listed above it: so the table itself has no cycle.
  foreach(_used ${_uses_${_folder}})
    if(NOT _used IN_LIST _known)
      message(FATAL_ERROR "layers: ${_folder} uses ${_used}, which is not listed above it")
    endif()
  endforeach()
  list(APPEND _known ${_folder})
endforeach()

set(_errors 0)
foreach(_folder ${_known})
  if(EXISTS ${ROOT}/${_folder})
    set(_dir ${ROOT}/${_folder})
  elseif(EXISTS ${ROOT}/NimbraUpdate/${_folder})
    set(_dir ${ROOT}/NimbraUpdate/${_folder})
  else()
    message(SEND_ERROR "${_folder}: listed in the layers, but no such folder")
    math(EXPR _errors "${_errors} + 1")
    continue()
  endif()
  file(GLOB_RECURSE _files RELATIVE ${ROOT} ${_dir}/*.h ${_dir}/*.cpp ${_dir}/*.c)
  foreach(_file ${_files})
    file(STRINGS ${ROOT}/${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_line ${_lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" _inc "${_line}")
      if(NOT _inc MATCHES "^([^/]+)/")
        message(SEND_ERROR "${_file}: \"${_inc}\" does not name its folder")
        math(EXPR _errors "${_errors} + 1")
        continue()
      endif()
      set(_used ${CMAKE_MATCH_1})
      if(_used STREQUAL _folder)
        continue()
      endif()
      if(NOT _used IN_LIST _known)
        message(SEND_ERROR "${_file}: \"${_inc}\" is in no folder of the layers")
        math(EXPR _errors "${_errors} + 1")
      elseif(NOT _used IN_LIST _uses_${_folder})
        message(SEND_ERROR "${_file}: ${_folder} may not use ${_used} (\"${_inc}\")")
        math(EXPR _errors "${_errors} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_errors GREATER 0)
  message(FATAL_ERROR "${_errors} include(s) against the layers (cmake/CheckLayers.cmake)")
endif()
message(STATUS "every include keeps to the layers")
