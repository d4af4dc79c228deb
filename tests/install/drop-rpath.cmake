# cmake -DFILE=PROGRAM -P drop-rpath.cmake: removes the run path CMake's
# build tree wrote into PROGRAM, as installing it would.
file(RPATH_REMOVE FILE "${FILE}")
