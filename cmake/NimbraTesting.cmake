# How GoogleTest programs become CTest tests.
#
# "Portable" tests use nothing of Linux (no pty, no sysfs, no GPIO chip, no Unix
# socket, no simulator): the HEX converter, device frames and parsing, the
# UpDateMng.txt policy, the update core with its recording view, the boot-loader
# protocol over an in-memory line, and the Win32 halves of the platform layer. They
# carry the label `portable` on every build (`ctest -L portable` runs the same set
# on Linux), and they are the only tests a Windows build has.
#
# Natively each test case is found by running the program (gtest_discover_tests).
# A cross build cannot run its programs while it builds, so there a program is one
# test, run through CMAKE_CROSSCOMPILING_EMULATOR (wine) in the private prefix that
# scripts/wine-env.sh prepares once (the fixture `wine_prefix`): a 64-bit prefix
# for the 64-bit build, a 32-bit one (as a 32-bit Windows) for the i686 build.
# Every test that runs under Wine carries the label `wine`.
include(GoogleTest)

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(NIMBRA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix the Windows tests run in")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(NIMBRA_WINEARCH win32)
  else()
    set(NIMBRA_WINEARCH win64)
  endif()
  # What a test run under Wine needs in its environment.
  set(NIMBRA_WINE_ENVIRONMENT "WINEPREFIX=${NIMBRA_WINEPREFIX};WINEARCH=${NIMBRA_WINEARCH};WINEDEBUG=-all")
endif()

# nimbra_gtest(<target> [PORTABLE] [LABELS l...] [TIMEOUT s] [PROPERTIES k v ...])
function(nimbra_gtest target)
  cmake_parse_arguments(ARG "PORTABLE" "TIMEOUT" "LABELS;PROPERTIES" ${ARGN})
  set(_labels ${ARG_LABELS})
  if(ARG_PORTABLE)
    list(APPEND _labels portable)
  endif()
  set(_props ${ARG_PROPERTIES})
  if(ARG_TIMEOUT)
    list(APPEND _props TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(CMAKE_CROSSCOMPILING)
    if(NOT ARG_PORTABLE)
      message(FATAL_ERROR "${target}: only portable tests run in a cross build")
    endif()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES
      LABELS "${_labels};wine"
      ENVIRONMENT "${NIMBRA_WINE_ENVIRONMENT}"
      FIXTURES_REQUIRED wine_prefix
      ${_props})
  else()
    list(LENGTH _labels _nlabels)
    if(_nlabels EQUAL 1)
      list(APPEND _props LABELS "${_labels}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
    if(_nlabels GREATER 1)
      # gtest_discover_tests expands a property's value as a list twice on its way, so
      # of several labels only the first would arrive: ctest gives them to the
      # discovered tests when it reads them, after gtest's own include file.
      set(_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
      file(WRITE ${_script}
        "file(GLOB _files \"${CMAKE_CURRENT_BINARY_DIR}/${target}[[]*[]]_tests.cmake\")\n"
        "foreach(_f \${_files})\n"
        "  file(STRINGS \"\${_f}\" _adds REGEX \"^add_test\\\\(\")\n"
        "  foreach(_a \${_adds})\n"
        "    string(REGEX REPLACE \"^add_test\\\\(\\\\[=*\\\\[(.*)\\\\]=*\\\\]  .*\" \"\\\\1\" _name \"\${_a}\")\n"
        "    set_tests_properties(\"\${_name}\" PROPERTIES LABELS \"${_labels}\")\n"
        "  endforeach()\n"
        "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
    endif()
  endif()
endfunction()

# The prefix is made once per build tree (wineboot takes seconds) and reused.
function(nimbra_wine_prefix_fixture)
  if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
    return()
  endif()
  add_test(NAME wine.prefix COMMAND bash -c "source \"$1\"" wine-env ${PROJECT_SOURCE_DIR}/scripts/wine-env.sh)
  set_tests_properties(wine.prefix PROPERTIES
    LABELS wine
    ENVIRONMENT "NIMBRA_WINEPREFIX=${NIMBRA_WINEPREFIX};WINEARCH=${NIMBRA_WINEARCH}"
    FIXTURES_SETUP wine_prefix TIMEOUT 120)
endfunction()
