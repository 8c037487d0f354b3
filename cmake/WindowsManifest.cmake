# Every Windows program carries a manifest, linked in as its resource 1 of type
# RT_MANIFEST (24). Without one, Windows guesses: a 32-bit program whose name holds
# "update" or "setup" is taken for an installer and asks for elevation (a UAC
# prompt, or "requires elevation" from cmd), file and registry writes are
# virtualised, and the program is treated as one written for Vista. Each says:
#  - asInvoker: it runs with the rights of whoever starts it;
#  - supportedOS: written for Windows 7, 8, 8.1, 10 and 11;
#  - WINDOW: it shows dialogs, drawn with the common controls 6 (themed);
#  - DPI_AWARE: it lays itself out at the system DPI (dialog units and fonts
#    scale), so Windows does not stretch its bitmap at 125-150 % scaling.
#
#   nimbra_program_manifest(<target> [DESCRIPTION <text>] [WINDOW] [DPI_AWARE])
#   nimbra_manifest_every_program()   the rest of the executables: asInvoker and
#                                     supportedOS (call once, at the end)
function(nimbra_program_manifest target)
  cmake_parse_arguments(ARG "WINDOW;DPI_AWARE" "DESCRIPTION" "" ${ARGN})
  set(_name "Korvat.NimbraUpdate.${target}")
  set(_description "${ARG_DESCRIPTION}")
  if(NOT _description)
    set(_description "${target}")
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_arch amd64)
  else()
    set(_arch x86)
  endif()
  set(_controls "")
  if(ARG_WINDOW)
    string(CONCAT _controls
      "  <dependency>\n"
      "    <dependentAssembly>\n"
      "      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"\n"
      "                        processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\n"
      "    </dependentAssembly>\n"
      "  </dependency>\n")
  endif()
  set(_dpi "")
  if(ARG_DPI_AWARE)
    string(CONCAT _dpi
      "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
      "    <windowsSettings>\n"
      "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>\n"
      "      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">system</dpiAwareness>\n"
      "    </windowsSettings>\n"
      "  </application>\n")
  endif()
  set(_dir ${CMAKE_BINARY_DIR}/manifests)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program.manifest.in ${_dir}/${target}.exe.manifest @ONLY)
  file(CONFIGURE OUTPUT ${_dir}/${target}.manifest.rc
    CONTENT "1 24 \"${_dir}/${target}.exe.manifest\"\n")
  target_sources(${target} PRIVATE ${_dir}/${target}.manifest.rc)
  # windres does not tell the build which files it read.
  set_source_files_properties(${_dir}/${target}.manifest.rc TARGET_DIRECTORY ${target}
    PROPERTIES OBJECT_DEPENDS ${_dir}/${target}.exe.manifest)
  set_property(TARGET ${target} PROPERTY NIMBRA_MANIFEST ${_dir}/${target}.exe.manifest)
endfunction()

function(_nimbra_executables dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(_found)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      list(APPEND _found ${_t})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_d ${_subdirs})
    _nimbra_executables(${_d} _more)
    list(APPEND _found ${_more})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

function(nimbra_manifest_every_program)
  _nimbra_executables(${PROJECT_SOURCE_DIR} _programs)
  foreach(_t ${_programs})
    get_target_property(_has ${_t} NIMBRA_MANIFEST)
    if(NOT _has)
      nimbra_program_manifest(${_t})
    endif()
  endforeach()
endfunction()
