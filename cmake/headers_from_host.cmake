# A headers-only library (nlohmann_json, CLI11) that a cross build (such as
# the Windows one) has no copy of for its target is taken from the build
# machine. Its headers are copied into the build tree: putting the build
# machine's include directory itself on the path would bring its C library
# headers along.
#   kavrin_headers_from_host(<imported target> <a header in it> <its folder>)
function(kavrin_headers_from_host target header folder)
  string(MAKE_C_IDENTIFIER "KAVRIN_HOST_${folder}_INCLUDE" found)
  find_path(${found} ${header}
    PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(copy ${CMAKE_BINARY_DIR}/host-headers)
  file(COPY ${${found}}/${folder} DESTINATION ${copy})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${copy})
endfunction()
