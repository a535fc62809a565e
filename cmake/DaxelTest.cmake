# Test, benchmark and fuzzer helpers shared by every component; Windows tests run under Wine.
#
# daxel_add_test(<name> SOURCES ... [LIBS ...] [ENVIRONMENT VAR=value ...] [REGFILE file.reg]
#                [TIMEOUT seconds] [NO_MAIN] [NATIVE_ONLY] [WINDOWS_ONLY])
#   A GoogleTest (and GoogleMock) program run by CTest; under Wine in the build's prefix on Windows.
#   REGFILE: before the test, Windows imports the file with `regedit /S` into the prefix; POSIX
#     copies it fresh into the test's folder and points DAXEL_REGISTRY at the copy.
#   NO_MAIN: the program brings its own main() (e.g. to act as a second process when started
#     with arguments of its own); otherwise gtest_main is linked.
#   The test's working folder is its binary folder; DAXEL_TEST_BINARY_DIR names it too.
#   Tests write into the temporary-files directory (the log file, work files): natively each test
#   gets its own (TMPDIR=<binary folder>/<name>.tmp); Wine takes TEMP from the prefix's registry,
#   so the Windows tests share one and hold the lock wine_tempdir while they run.
#
# daxel_add_bench(<name> SOURCES ... [LIBS ...])   a Google Benchmark program (native builds only).
# daxel_add_fuzzer(<name> SOURCES ... [LIBS ...])  a libFuzzer target, built with -DDAXEL_FUZZ=ON;
#   the name must start with fuzz_ (every such executable is run by `./daxel test`).

if(CMAKE_CROSSCOMPILING AND WIN32)
    # GoogleTest from the Debian source package, built with the same cross compiler.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
        message(FATAL_ERROR "GoogleTest sources missing: install the Debian package googletest")
    endif()
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)

    set(DAXEL_WINE_RUNNER ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh)
    set(DAXEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    # Every test program target gets this emulator (CTest runs them through it).
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DAXEL_WINE_RUNNER} --prefix=${DAXEL_WINEPREFIX})

    # One prefix boot and one long-lived wineserver per run, shared by every test.
    add_test(NAME wine_boot COMMAND ${DAXEL_WINE_RUNNER} --prefix=${DAXEL_WINEPREFIX} --boot)
    set_tests_properties(wine_boot PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
    add_test(NAME wine_shutdown COMMAND ${DAXEL_WINE_RUNNER} --prefix=${DAXEL_WINEPREFIX} --shutdown)
    set_tests_properties(wine_shutdown PROPERTIES FIXTURES_CLEANUP wine_prefix)
else()
    find_package(GTest REQUIRED)
endif()

function(daxel_add_test name)
    cmake_parse_arguments(T "NO_MAIN;NATIVE_ONLY;WINDOWS_ONLY" "REGFILE;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
    if((T_NATIVE_ONLY AND WIN32) OR (T_WINDOWS_ONLY AND NOT WIN32))
        return()
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest)
    if(NOT T_NO_MAIN)
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set(env DAXEL_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR})
    set(fixtures)
    if(CMAKE_CROSSCOMPILING AND WIN32)
        list(APPEND fixtures wine_prefix)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK wine_tempdir)
    else()
        set(tempdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.tmp)
        file(MAKE_DIRECTORY ${tempdir})
        list(APPEND env TMPDIR=${tempdir})
    endif()
    list(APPEND env ${T_ENVIRONMENT})
    if(T_REGFILE)
        get_filename_component(regfile ${T_REGFILE} ABSOLUTE)
        if(WIN32)
            add_test(NAME ${name}_regedit
                     COMMAND ${DAXEL_WINE_RUNNER} --prefix=${DAXEL_WINEPREFIX} --regedit ${regfile})
            set_tests_properties(${name}_regedit PROPERTIES FIXTURES_REQUIRED wine_prefix)
        else()
            get_filename_component(regname ${regfile} NAME)
            set(regcopy ${CMAKE_CURRENT_BINARY_DIR}/${name}-${regname})
            add_test(NAME ${name}_regedit COMMAND ${CMAKE_COMMAND} -E copy ${regfile} ${regcopy})
            list(APPEND env DAXEL_REGISTRY=${regcopy})
        endif()
        set_tests_properties(${name}_regedit PROPERTIES FIXTURES_SETUP ${name}_registry)
        list(APPEND fixtures ${name}_registry)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "${env}"
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    if(fixtures)
        set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
    endif()
endfunction()

if(NOT WIN32)
    find_package(benchmark QUIET)
endif()

function(daxel_add_bench name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    if(WIN32 OR DAXEL_FUZZ OR NOT benchmark_FOUND)
        return()
    endif()
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

function(daxel_add_fuzzer name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT DAXEL_FUZZ)
        return()
    endif()
    if(NOT name MATCHES "^fuzz_")
        message(FATAL_ERROR "daxel_add_fuzzer: ${name} must start with fuzz_")
    endif()
    # The top level links -fsanitize=fuzzer into every fuzz_* executable (daxel_finish_fuzzers).
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# Collects every executable named fuzz_* below `dir` into the list named by `out`.
function(daxel_collect_fuzzers dir out)
    set(found)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
        get_target_property(type ${t} TYPE)
        if(t MATCHES "^fuzz_" AND type STREQUAL "EXECUTABLE")
            list(APPEND found ${t})
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${subdirs})
        daxel_collect_fuzzers(${sub} sub_found)
        list(APPEND found ${sub_found})
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# Links libFuzzer into every fuzz_* executable, writes their paths to fuzzers.txt in the build
# folder (the list `./daxel test` runs) and adds the target `fuzzers` that builds them all.
function(daxel_finish_fuzzers)
    if(NOT DAXEL_FUZZ)
        return()
    endif()
    daxel_collect_fuzzers(${CMAKE_SOURCE_DIR} fuzzers)
    set(paths)
    foreach(t ${fuzzers})
        target_link_options(${t} PRIVATE -fsanitize=fuzzer)
        list(APPEND paths "$<TARGET_FILE:${t}>")
    endforeach()
    list(JOIN paths "\n" text)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}\n")
    add_custom_target(fuzzers)
    if(fuzzers)
        add_dependencies(fuzzers ${fuzzers})
    endif()
endfunction()
