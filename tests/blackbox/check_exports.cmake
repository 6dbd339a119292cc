# The export list is written once, in the public header. This compares the
# copies that cannot be generated from it with the header: the dynamic
# symbols the built library defines, and the loader list of the black-box
# tests (tests/support/EngineLibrary.h). The Python binding and docs/API.md
# are compared by tests/tools/python/test_bindings.py and test_api_docs.py.
include(${SOURCE_DIR}/cmake/HeaderExports.cmake)
orvanel_header_exports(${SOURCE_DIR}/include/OrvanelAudioEngine.h declared)
list(SORT declared)

execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${nm_out}")
set(exported "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" symbol "${line}")
  string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
  # Version-node markers from the version script are not functions.
  if(NOT symbol MATCHES "^(ORVANEL|VERS)_")
    list(APPEND exported ${symbol})
  endif()
endforeach()
list(SORT exported)
if(NOT exported STREQUAL declared)
  message(FATAL_ERROR "Exported symbols differ from the header.\nexported: ${exported}\ndeclared: ${declared}")
endif()

file(READ ${SOURCE_DIR}/tests/support/EngineLibrary.h loader)
# Entries stand at the start of their lines, after indentation.
string(REGEX MATCHALL "\n[ ]+X\\([A-Za-z0-9_]+\\)" entries "${loader}")
set(loaded "")
foreach(entry ${entries})
  string(REGEX REPLACE "^\n[ ]+X\\(([A-Za-z0-9_]+)\\)$" "\\1" name "${entry}")
  list(APPEND loaded ${name})
endforeach()
set(loaded_in_order ${loaded})
list(SORT loaded)
if(NOT loaded STREQUAL declared)
  message(FATAL_ERROR "EngineLibrary.h's export list differs from the header.\nlisted: ${loaded}\ndeclared: ${declared}")
endif()
if(NOT loaded_in_order STREQUAL loaded)
  message(FATAL_ERROR "EngineLibrary.h lists the exports out of alphabetical order: ${loaded_in_order}")
endif()
list(LENGTH declared count)
message(STATUS "${count} exports match the header")
