# cmake -DHEADER=<public header> -DOUTPUT=<version script> -P this file
# Writes the linker version script that exports exactly the header's
# functions.
include(${CMAKE_CURRENT_LIST_DIR}/HeaderExports.cmake)
orvanel_header_exports(${HEADER} names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no ORVANEL_API declarations in ${HEADER}")
endif()
list(SORT names)
set(script "/* Generated from include/OrvanelAudioEngine.h at build time. */\n{\n  global:\n")
foreach(name ${names})
  string(APPEND script "    ${name};\n")
endforeach()
string(APPEND script "  local:\n    *;\n};\n")
file(WRITE ${OUTPUT} "${script}")
