# project_warnings: what every target of the project links (privately, and
# for the installed libraries only in the build tree, through
# $<BUILD_INTERFACE:...>): the language standards and the warnings.
#
# Warnings are errors only where the project asks for them: the presets and
# the test command set CLOCKDEMO_WERROR; a plain `cmake -S . -B build` leaves
# it off, so a user's compiler or flags (a sanitizer build, a newer
# compiler with new warnings) do not stop the build.
option(CLOCKDEMO_WERROR "Treat compiler warnings as errors" OFF)

add_library(project_warnings INTERFACE)
target_compile_features(project_warnings INTERFACE cxx_std_20 c_std_11)
target_compile_options(project_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-align
    -Wnull-dereference -Wundef
    $<$<BOOL:${CLOCKDEMO_WERROR}>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>)
