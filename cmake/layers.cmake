# The packages under src/, lowest layer first. A package includes and links
# only itself and packages of lower layers; packages of one layer do not use
# each other. Packages that do not exist yet keep their place, so whoever
# adds one finds its layer here. Both the build (chipkey_package) and the
# layering test (check_layering.cmake) read this table.
set(CHIPKEY_LAYERS
  "common"
  "platform events pkcs7"
  "net"
  "pkcs11 platformcert appearance pdfsign/revocation"
  "pdfsign/fetch"
  "pdfsign/sign"
  "signing"
  "web relay anaf gui"
  "agent diagnose"
  "cmd/chipkey cmd/chipkey-tray")

# Every package, lowest first.
set(CHIPKEY_PACKAGES "")
foreach(layer IN LISTS CHIPKEY_LAYERS)
  string(REPLACE " " ";" layer_pkgs "${layer}")
  list(APPEND CHIPKEY_PACKAGES ${layer_pkgs})
endforeach()

# chipkey_layer_of(pkg out): the layer index of a package, -1 if unknown.
function(chipkey_layer_of pkg out)
  set(index 0)
  foreach(layer IN LISTS CHIPKEY_LAYERS)
    string(REPLACE " " ";" layer_pkgs "${layer}")
    if(pkg IN_LIST layer_pkgs)
      set(${out} ${index} PARENT_SCOPE)
      return()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# chipkey_package_of(path out): the package a path below src/ belongs to (the
# longest package that is a prefix of it), or "" if none.
function(chipkey_package_of path out)
  set(best "")
  foreach(pkg IN LISTS CHIPKEY_PACKAGES)
    string(LENGTH "${pkg}" n)
    string(LENGTH "${best}" best_n)
    if(n GREATER best_n AND (path STREQUAL pkg OR path MATCHES "^${pkg}/"))
      set(best "${pkg}")
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()
