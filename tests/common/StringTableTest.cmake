# The generator of the Win32 string tables (NimbraUpdate/res/win32/MakeStringTable.cmake):
# what a catalogue line becomes in the resource script, and the lines it refuses.
#
#   cmake -DGENERATOR=... -DWORK=<scratch folder> -P StringTableTest.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(generate name content out_rc out_text)
  file(WRITE ${WORK}/${name}.cpp "${content}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${WORK}/${name}.cpp -DOUTPUT=${WORK}/${name}.rc
                          "-DLANGUAGE=LANG_JAPANESE, SUBLANG_DEFAULT" -P ${GENERATOR}
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
  set(${out_rc} ${_rc} PARENT_SCOPE)
  set(_text "")
  if(EXISTS ${WORK}/${name}.rc)
    file(READ ${WORK}/${name}.rc _text)
  endif()
  set(${out_text} "${_text}${_err}" PARENT_SCOPE)
endfunction()

# Characters that CMake's lists, the resource compiler or the generator's own
# markers could take for something else, and the three escapes the catalogue uses.
set(_in [=[
const CatalogueEntry k[] = {
    {101, u8"バージョン情報 NimbraUpdate(&A)..."},
    {1005, u8"一行目\n二行目"},
    {7, u8"a;b [c] [d ]] @0 @E\\ \"q\" 100%"},
    {8, u8"\\n is not a line feed"},
};
]=])
set(_want [=[
    101, "バージョン情報 NimbraUpdate(&A)..."
    1005, "一行目\n二行目"
    7, "a;b [c] [d ]] @0 @E\\ ""q"" 100%"
    8, "\\n is not a line feed"
]=])
generate(good "${_in}" _rc _text)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the generator refused a valid catalogue:\n${_text}")
endif()
string(FIND "${_text}" "${_want}" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "unexpected string table:\n${_text}\nwanted the entries:\n${_want}")
endif()
foreach(_line "#pragma code_page(65001)" "LANGUAGE LANG_JAPANESE, SUBLANG_DEFAULT" "STRINGTABLE")
  string(FIND "${_text}" "${_line}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "the string table lacks '${_line}':\n${_text}")
  endif()
endforeach()

# Lines the resource compiler would read differently: refused, nothing written.
foreach(_case "tab|    {9, u8\"a\\tb\"},|escape other than"
              "quote|    {9, u8\"a\"b\"},|unescaped quote"
              "empty|// no entries|no catalogue entries")
  string(REPLACE "|" ";" _case "${_case}")
  list(GET _case 0 _name)
  list(GET _case 1 _content)
  list(GET _case 2 _why)
  generate(${_name} "${_content}\n" _rc _text)
  if(_rc EQUAL 0 OR EXISTS ${WORK}/${_name}.rc)
    message(FATAL_ERROR "case ${_name}: accepted:\n${_text}")
  endif()
  # CMake wraps its error messages: compare with the line breaks taken out.
  string(REGEX REPLACE "[ \n]+" " " _flat "${_text}")
  string(FIND "${_flat}" "${_why}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "case ${_name}: refused without saying '${_why}':\n${_text}")
  endif()
endforeach()
message(STATUS "string table generator: ok")
