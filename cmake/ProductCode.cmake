# Product code: the layer, the drivers, clock_demo and the libraries they
# ship. It is built without exceptions and without RTTI and uses nothing of
# the C++ runtime, so that its programs and shared libraries need only the C
# library, and C programs link its static libraries with `cc` alone. The
# link drops any library nothing refers to (g++ names libstdc++ on every
# link) and takes the compiler's helpers (64-bit division on armhf) from
# libgcc.a, as a C link does, rather than from libgcc_s;
# tests/package/check-runtime-needs proves what remains.
#
# Every target made inside clockdemo_product_directories() gets this by
# default; a target elsewhere links $<BUILD_INTERFACE:product_code>.
add_library(product_code INTERFACE)
target_compile_options(product_code INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
target_link_options(product_code INTERFACE LINKER:--as-needed -static-libgcc)
target_link_libraries(product_code INTERFACE project_warnings)

# clockdemo_product_directories(DIR...): adds the subdirectories and links
# every target they make (in their own subdirectories too) to product_code,
# in the build tree only, so nothing of it reaches the installed CMake
# package or the consumers of the libraries.
function(clockdemo_product_directories)
    foreach(dir IN LISTS ARGN)
        add_subdirectory(${dir})
        clockdemo_product_targets_of(${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    endforeach()
endfunction()

function(clockdemo_product_targets_of dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(tgt IN LISTS targets)
        get_target_property(type ${tgt} TYPE)
        if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
            target_link_libraries(${tgt} PRIVATE $<BUILD_INTERFACE:product_code>)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
        clockdemo_product_targets_of(${sub})
    endforeach()
endfunction()
