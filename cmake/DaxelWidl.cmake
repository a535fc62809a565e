# daxel_widl(): compile an interface definition with widl into header, type library and proxy code.
#
# daxel_widl(<file.idl> [HEADER out.h] [TYPELIB out.tlb] [PROXY out_p.c] [DLLDATA dlldata.c]
#            [IID out_i.c] [INCLUDES dir ...])
#   Outputs are custom-command files (relative paths are below the current binary folder); list
#   them among a target's sources, or add them to a custom target, so that they are generated.
#   HEADER works on both builds (the POSIX build reads it through daxel/driver.h's COM-lite shim);
#   PROXY is interpreted (-Oif) code that includes HEADER by its file name, with widl's [out] string
#   pointer fault mended (widl-proxy-fixup.awk).

set(DAXEL_WIDL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(DAXEL_AWK NAMES awk mawk gawk REQUIRED)
find_program(DAXEL_WIDL_PROGRAM NAMES ${DAXEL_WIDL} x86_64-w64-mingw32-widl widl REQUIRED)
set(DAXEL_WIDL_IDL_INCLUDES /usr/include/wine/wine/windows CACHE PATH
    "Standard IDL imports (unknwn.idl, oaidl.idl): Debian libwine-dev")
set(DAXEL_WIDL_TLB_PATH /usr/lib/x86_64-linux-gnu/wine/x86_64-windows CACHE PATH
    "Where importlib() finds stdole2.tlb")
if(NOT EXISTS ${DAXEL_WIDL_IDL_INCLUDES}/unknwn.idl)
    message(FATAL_ERROR "unknwn.idl not found in ${DAXEL_WIDL_IDL_INCLUDES}: install libwine-dev")
endif()

function(daxel_widl idl)
    cmake_parse_arguments(W "" "HEADER;TYPELIB;PROXY;DLLDATA;IID" "INCLUDES" ${ARGN})
    get_filename_component(idl ${idl} ABSOLUTE)
    get_filename_component(stem ${idl} NAME_WE)
    set(flags -m64 -I${DAXEL_WIDL_IDL_INCLUDES})
    foreach(dir ${W_INCLUDES})
        list(APPEND flags -I${dir})
    endforeach()

    foreach(kind HEADER TYPELIB PROXY DLLDATA IID)
        if(W_${kind} AND NOT IS_ABSOLUTE ${W_${kind}})
            set(W_${kind} ${CMAKE_CURRENT_BINARY_DIR}/${W_${kind}})
        endif()
        if(W_${kind})
            get_filename_component(outdir ${W_${kind}} DIRECTORY)
            file(MAKE_DIRECTORY ${outdir})
        endif()
    endforeach()

    if(W_HEADER)
        add_custom_command(OUTPUT ${W_HEADER}
            COMMAND ${DAXEL_WIDL_PROGRAM} ${flags} -h -H ${W_HEADER} ${idl}
            DEPENDS ${idl} VERBATIM COMMENT "widl: header ${W_HEADER}")
    endif()
    if(W_TYPELIB)
        add_custom_command(OUTPUT ${W_TYPELIB}
            COMMAND ${DAXEL_WIDL_PROGRAM} ${flags} -L${DAXEL_WIDL_TLB_PATH} -t -o ${W_TYPELIB} ${idl}
            DEPENDS ${idl} VERBATIM COMMENT "widl: type library ${W_TYPELIB}")
    endif()
    if(W_PROXY)
        if(NOT W_HEADER)
            message(FATAL_ERROR "daxel_widl: PROXY needs HEADER")
        endif()
        get_filename_component(header_name ${W_HEADER} NAME)
        # Interpreted stubs: the default mode needs SEH emulation that mingw lacks. widl gives
        # [out] string pointers the wrong type offset; the awk step mends them (see the script).
        # widl names the proxy's symbols after the output file, so the raw file keeps its name.
        set(fixup ${DAXEL_WIDL_CMAKE_DIR}/widl-proxy-fixup.awk)
        get_filename_component(proxy_dir ${W_PROXY} DIRECTORY)
        get_filename_component(proxy_name ${W_PROXY} NAME)
        set(raw ${proxy_dir}/widl-raw/${proxy_name})
        file(MAKE_DIRECTORY ${proxy_dir}/widl-raw)
        add_custom_command(OUTPUT ${W_PROXY}
            COMMAND ${DAXEL_WIDL_PROGRAM} ${flags} -Oif -p -H ${header_name} -o ${raw} ${idl}
            COMMAND ${DAXEL_AWK} -v out=${W_PROXY} -f ${fixup} ${raw} ${raw}
            DEPENDS ${idl} ${fixup} VERBATIM COMMENT "widl: proxy/stub ${W_PROXY}")
    endif()
    if(W_DLLDATA)
        add_custom_command(OUTPUT ${W_DLLDATA}
            COMMAND ${DAXEL_WIDL_PROGRAM} --dlldata-only -o ${W_DLLDATA} ${stem}
            DEPENDS ${idl} VERBATIM COMMENT "widl: dlldata ${W_DLLDATA}")
    endif()
    if(W_IID)
        add_custom_command(OUTPUT ${W_IID}
            COMMAND ${DAXEL_WIDL_PROGRAM} ${flags} -u -o ${W_IID} ${idl}
            DEPENDS ${idl} VERBATIM COMMENT "widl: identifiers ${W_IID}")
    endif()
endfunction()
