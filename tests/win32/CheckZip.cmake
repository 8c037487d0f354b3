# The portable zip: built from the install rules, it holds the program folder and
# none of the maker's DLLs.
#
#   cmake -DCPACK=... -DCONFIG=<build>/CPackConfig.cmake -DWORK=<scratch> -P CheckZip.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${WORK} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${_out}")
endif()
file(GLOB _zips ${WORK}/*.zip)
list(LENGTH _zips _n)
if(NOT _n EQUAL 1)
  message(FATAL_ERROR "expected one zip in ${WORK}, found: ${_zips}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${_zips} OUTPUT_VARIABLE _list RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${_zips}")
endif()
get_filename_component(_top ${_zips} NAME_WE)
string(REGEX REPLACE "\\.zip$" "" _top "${_top}")
message(STATUS "${_zips}:\n${_list}")

foreach(_file Nimbra_Update.exe nimbra-update.exe KorvatSarnUpdate.dll NimbraUpdateRes.dll
              lang/en/NimbraUpdateRes.dll tools/Skelmor.exe README.txt)
  string(REGEX MATCH "(^|\n)[^\n]*/${_file}(\n|$)" _hit "${_list}")
  if(NOT _hit)
    message(FATAL_ERROR "the zip lacks ${_file}")
  endif()
endforeach()
foreach(_file KorvatSarnComm.dll KorvatSarnUsbSerialEx.dll CP210xRuntime.dll Skelmor.exe)
  # The maker's DLLs come from the maker; the viewer beside the program would log every run.
  string(REGEX MATCH "(^|\n)[^/\n]*/${_file}(\n|$)" _hit "${_list}")
  if(_hit)
    message(FATAL_ERROR "the zip's program folder holds ${_file}")
  endif()
endforeach()
message(STATUS "zip: ok")
