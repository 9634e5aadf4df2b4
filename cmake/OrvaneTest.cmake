# orvane_add_gtest(NAME LABEL unit|engine|gui|program SOURCES ... LIBS ... [GUI] [RESOURCE_LOCK name])
function(orvane_add_gtest name)
    cmake_parse_arguments(ARG "GUI" "LABEL;RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} orvane_test_support GTest::gtest GTest::gmock orvane_warnings)
    if(ARG_GUI)
        target_link_libraries(${name} PRIVATE orvane_test_main_gui)
    else()
        target_link_libraries(${name} PRIVATE orvane_test_main)
    endif()
    set(props LABELS ${ARG_LABEL})
    if(ARG_RESOURCE_LOCK)
        list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    list(APPEND props TIMEOUT ${ARG_TIMEOUT})
    # gtest_discover_tests flattens PROPERTIES, so a list-valued ENVIRONMENT keeps only its first entry; the
    # variables are given through env(1) as the tests' launcher instead.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
        "/usr/bin/env;ORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVANE_BUNDLE=${ORVANE_BUNDLE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
        PROPERTIES ${props})
endfunction()
