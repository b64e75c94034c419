# cmake -DKUV=path/to/kuv -DOUT=file -P copyright.cmake
# Writes the machine-readable Debian copyright file, its licence text taken
# from `kuv -L` so that the package says exactly what the program says.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=KUVOPT --unset=KUV ${KUV} -L
                OUTPUT_VARIABLE licence RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT licence MATCHES "Copyright")
  message(FATAL_ERROR "${KUV} -L failed (${rc})")
endif()
string(REGEX MATCH "Copyright \\(c\\) ([0-9]+) ([^.\n]+)" _ "${licence}")
set(holder "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
# Continuation lines of a field start with a blank; an empty line is " .".
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REPLACE "\n" "\n " licence " ${licence}")
string(REGEX REPLACE "\n \n" "\n .\n" licence "${licence}")
string(REGEX REPLACE "\n \n" "\n .\n" licence "${licence}")
file(WRITE ${OUT} "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kuv
Upstream-Contact: The kuv authors

Files: *
Copyright: ${holder}
License: kuv
${licence}
")
