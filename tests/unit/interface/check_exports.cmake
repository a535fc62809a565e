# Fails unless the shared module exports exactly the expected symbols (run with cmake -P).
#   -DNM=<nm> -DMODULE=<path> -DEXPECTED=<a;b;...>
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exported)
foreach(line ${lines})
    # "<address> <type> <name>[@version]"; upper-case types are global.
    if(line MATCHES "^[0-9a-fA-F]+ [A-Z] ([^ @]+)")
        list(APPEND exported ${CMAKE_MATCH_1})
    endif()
endforeach()
list(SORT exported)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "exports differ\n  expected: ${expected}\n  exported: ${exported}")
endif()
message(STATUS "exports: ${exported}")
