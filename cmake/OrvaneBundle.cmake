# Assembles build/Orvane.app: Info.plist files from templates, resources copied on every build.
set(ORVANE_SHORT_VERSION ${PROJECT_VERSION})
set(BUNDLE_IDENTIFIER com.vostral.Orvane)
set(BUNDLE_EXECUTABLE Orvane)
set(BUNDLE_NAME Orvane)
configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.plist.in ${ORVANE_BUNDLE_DIR}/Contents/Info.plist @ONLY)
set(BUNDLE_IDENTIFIER com.vostral.OrvaneMenuHelper)
set(BUNDLE_EXECUTABLE OrvaneMenuHelper)
set(BUNDLE_NAME OrvaneMenuHelper)
configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.plist.in ${ORVANE_HELPER_APP_DIR}/Contents/Info.plist @ONLY)

add_custom_target(orvane_resources ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANE_RESOURCES_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${ORVANE_RESOURCES_DIR}
    COMMENT "Copying bundle resources")

set(ORVANE_PROGRAMS Orvane OrvaneMenuHelper orvane-mcp orvane-launchd launchctl)
add_custom_target(orvane_bundle ALL)
foreach(p IN LISTS ORVANE_PROGRAMS)
    if(TARGET ${p})
        add_dependencies(orvane_bundle ${p})
    endif()
endforeach()
add_dependencies(orvane_bundle orvane_resources)

# orvane_program(TARGET DESTINATION): puts a program where the bundle layout wants it.
function(orvane_program target dest)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dest})
    target_link_libraries(${target} PRIVATE orvane_warnings)
endfunction()
