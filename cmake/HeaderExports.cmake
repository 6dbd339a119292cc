# The export list, written once: the functions the public header declares
# with ORVANEL_API. Included by the scripts that generate the linker's
# version script and check every other copy of the list.

# Sets out_var to the exported names in the header, in header order.
function(orvanel_header_exports header out_var)
  file(READ ${header} text)
  # Comments may mention names followed by "(": drop them first.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" code "${text}")
  string(REGEX MATCHALL "ORVANEL_API [^;(]*[ *]([A-Za-z0-9_]+)\\(" decls "${code}")
  set(names "")
  foreach(decl ${decls})
    string(REGEX REPLACE "^.*[ *]([A-Za-z0-9_]+)\\($" "\\1" name "${decl}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()
