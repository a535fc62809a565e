# daxel_add_test(NAME SOURCES ... LIBS ...): a GoogleTest program run by CTest (under Wine on Windows).
if(NOT WIN32)
    find_package(GTest REQUIRED)
endif()

function(daxel_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    add_test(NAME ${name} COMMAND ${name})
endfunction()
