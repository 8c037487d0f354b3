# scripts/setup.sh installs by purpose: the demo gets what it builds (the programs
# and the window) and nothing of the Windows build or the package checks; the
# tests get everything; an unknown purpose is refused.
#
#   cmake -DSETUP=scripts/setup.sh -P SetupPurposesTest.cmake
cmake_minimum_required(VERSION 3.25)
function(packages out)
  execute_process(COMMAND bash ${SETUP} --print ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _text ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "setup.sh --print ${ARGN} failed (${_rc}): ${_err}")
  endif()
  string(REGEX REPLACE "\n$" "" _text "${_text}")
  string(REPLACE "\n" ";" _list "${_text}")
  set(${out} ${_list} PARENT_SCOPE)
endfunction()

packages(demo demo)
packages(tests tests)
packages(everything)
packages(windows windows)

if(NOT tests STREQUAL everything)
  message(FATAL_ERROR "without a purpose setup.sh must install what the tests use:\n${everything}\nnot\n${tests}")
endif()
# The demo builds the programs and the window ...
foreach(_p g++ cmake ninja-build qt6-base-dev fonts-noto-cjk libgpiod-dev)
  if(NOT _p IN_LIST demo)
    message(FATAL_ERROR "the demo needs ${_p}: ${demo}")
  endif()
endforeach()
# ... and nothing the Windows build or the package checks need.
foreach(_p ${demo})
  if(_p MATCHES "mingw|wine|lintian|xvfb|appstream|desktop-file-utils")
    message(FATAL_ERROR "the demo installs ${_p}, which it does not use")
  endif()
  if(NOT _p IN_LIST tests)
    message(FATAL_ERROR "the demo installs ${_p}, which the tests do not: ${tests}")
  endif()
endforeach()
foreach(_p g++-mingw-w64-x86-64-posix wine lintian)
  if(NOT _p IN_LIST tests)
    message(FATAL_ERROR "the tests need ${_p}: ${tests}")
  endif()
endforeach()
if(NOT "wine" IN_LIST windows OR NOT "cmake" IN_LIST windows OR "lintian" IN_LIST windows)
  message(FATAL_ERROR "the Windows build's purpose is its compilers, Wine and the build: ${windows}")
endif()
# The i686 build's tests run under the 32-bit Wine, from Debian's i386 architecture.
if(NOT "wine32:i386" IN_LIST windows)
  message(FATAL_ERROR "the Windows build's purpose includes the 32-bit Wine (wine32:i386): ${windows}")
endif()

execute_process(COMMAND bash ${SETUP} --print nonsense RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
if(NOT _rc EQUAL 2)
  message(FATAL_ERROR "an unknown purpose must be refused with 2, not ${_rc}")
endif()
