# Client code for the Wayland protocols the wlroots desktop backend speaks, generated with
# wayland-scanner into the build tree. The wlroots protocol descriptions come from Debian's wlroots
# source package (scripts/setup unpacks them into QUORAX_WLR_PROTOCOLS_DIR); xdg-output comes from
# wayland-protocols.
#   quorax_wayland_protocols(TARGET) -> a static library TARGET with the generated code, whose
#   headers are included as "<name>-client-protocol.h".

set(QUORAX_WLR_PROTOCOLS_DIR "/var/cache/quorax/wlr-protocols"
    CACHE PATH "Folder of the wlroots protocol descriptions (wlr-*.xml, virtual-keyboard-unstable-v1.xml)")

function(quorax_wayland_protocols target)
    pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
    pkg_get_variable(scanner wayland-scanner wayland_scanner)
    pkg_get_variable(wp_dir wayland-protocols pkgdatadir)
    if(NOT scanner OR NOT wp_dir)
        message(FATAL_ERROR "wayland-scanner and wayland-protocols are needed (scripts/setup installs them)")
    endif()
    set(files
        "${QUORAX_WLR_PROTOCOLS_DIR}/wlr-screencopy-unstable-v1.xml"
        "${QUORAX_WLR_PROTOCOLS_DIR}/wlr-virtual-pointer-unstable-v1.xml"
        "${QUORAX_WLR_PROTOCOLS_DIR}/virtual-keyboard-unstable-v1.xml"
        "${QUORAX_WLR_PROTOCOLS_DIR}/wlr-foreign-toplevel-management-unstable-v1.xml"
        "${QUORAX_WLR_PROTOCOLS_DIR}/wlr-data-control-unstable-v1.xml"
        "${wp_dir}/unstable/xdg-output/xdg-output-unstable-v1.xml")
    set(out "${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols")
    file(MAKE_DIRECTORY "${out}")
    set(sources)
    foreach(xml IN LISTS files)
        if(NOT EXISTS "${xml}")
            message(FATAL_ERROR "${xml} is missing: run scripts/setup, which unpacks the wlroots protocol "
                                "descriptions, or set QUORAX_WLR_PROTOCOLS_DIR")
        endif()
        get_filename_component(name "${xml}" NAME_WE)
        add_custom_command(
            OUTPUT "${out}/${name}-client-protocol.h" "${out}/${name}-protocol.c"
            COMMAND "${scanner}" client-header "${xml}" "${out}/${name}-client-protocol.h"
            COMMAND "${scanner}" private-code "${xml}" "${out}/${name}-protocol.c"
            DEPENDS "${xml}"
            VERBATIM)
        list(APPEND sources "${out}/${name}-client-protocol.h" "${out}/${name}-protocol.c")
    endforeach()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${out}")
    target_link_libraries(${target} PUBLIC PkgConfig::WAYLAND_CLIENT)
endfunction()
