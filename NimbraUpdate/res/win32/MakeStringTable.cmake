# Writes a resource-script STRINGTABLE from a message catalogue source
# (MessageCatalogueJa.cpp, en/ResourcesEn.cpp), so the texts the Win32 program
# loads are the catalogue's bytes and cannot drift from them.
#
#   cmake -DINPUT=<catalogue .cpp> -DOUTPUT=<.rc> -DLANGUAGE="LANG_JAPANESE, SUBLANG_DEFAULT" -P MakeStringTable.cmake
#
# Entries are the lines `{id, u8"text"},`. The only escapes the catalogue may use
# are \n, \\ and \"; anything else stops the build rather than reaching the
# resource compiler with another meaning there.
foreach(_var INPUT OUTPUT LANGUAGE)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "MakeStringTable: ${_var} not set")
  endif()
endforeach()

file(READ "${INPUT}" _text)
# CMake lists split at ';' and treat brackets specially: mask them while the file
# is handled line by line. Every '@' of the file becomes "@0" first, so each '@'
# afterwards starts exactly one two-character token.
string(REPLACE "@" "@0" _text "${_text}")
string(REPLACE ";" "@1" _text "${_text}")
string(REPLACE "[" "@2" _text "${_text}")
string(REPLACE "]" "@3" _text "${_text}")
string(REPLACE "\n" ";" _lines "${_text}")

set(_body "")
set(_count 0)
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^[ \t]*{([0-9]+), u8\"(.*)\"},?[ \t\r]*$")
    continue()
  endif()
  set(_id ${CMAKE_MATCH_1})
  set(_s "${CMAKE_MATCH_2}")
  # Mark the escapes, left to right; a quote left outside them would end the
  # string, any other escape would mean something else to the resource compiler.
  string(REGEX REPLACE "\\\\(.)" "@E\\1" _s "${_s}")
  if(_s MATCHES "@E[^n\\\\\"]")
    message(FATAL_ERROR "${INPUT}: entry ${_id} uses an escape other than \\n, \\\\ or \\\"")
  endif()
  string(REGEX REPLACE "@E." "" _bare "${_s}")
  if(_bare MATCHES "\"")
    message(FATAL_ERROR "${INPUT}: entry ${_id} has an unescaped quote")
  endif()
  # A quote is written doubled in a resource script; \n and \\ mean the same there.
  string(REPLACE "@E\"" "\"\"" _s "${_s}")
  string(REPLACE "@En" "\\n" _s "${_s}")
  string(REPLACE "@E\\" "\\\\" _s "${_s}")
  string(REPLACE "@3" "]" _s "${_s}")
  string(REPLACE "@2" "[" _s "${_s}")
  string(REPLACE "@1" ";" _s "${_s}")
  string(REPLACE "@0" "@" _s "${_s}")
  string(APPEND _body "    ${_id}, \"${_s}\"\n")
  math(EXPR _count "${_count} + 1")
endforeach()

if(_count EQUAL 0)
  message(FATAL_ERROR "${INPUT}: no catalogue entries found")
endif()

get_filename_component(_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${_name} by MakeStringTable.cmake; do not edit.\n"
  "#pragma code_page(65001)\n"
  "LANGUAGE ${LANGUAGE}\n"
  "STRINGTABLE\n"
  "BEGIN\n"
  "${_body}"
  "END\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
