# cmake -DGZIP=gzip -DIN=FILE -DOUT=FILE.gz -P gzip-file.cmake: compresses FILE the way
# Debian wants manual pages and changelogs (gzip -9n: best compression, no
# name or time stamp in the header, so the result is reproducible).
execute_process(COMMAND ${GZIP} -9n -c ${IN} OUTPUT_FILE ${OUT}
    COMMAND_ERROR_IS_FATAL ANY)
