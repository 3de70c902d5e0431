# k418_windows_resources(target description): the icon, the manifest and the
# version information of a Windows program, compiled by windres.
function(k418_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(K418_RC_NAME ${target})
  set(K418_RC_DESCRIPTION ${description})
  set(K418_RC_DIR ${PROJECT_SOURCE_DIR}/win)
  # Each program's manifest names that program.
  set(K418_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/win/manifest.xml.in ${K418_RC_MANIFEST} @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/win/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${K418_RC_DIR}/k418.ico;${K418_RC_MANIFEST}")
endfunction()
