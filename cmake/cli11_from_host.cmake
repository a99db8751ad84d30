# CLI11 is headers only, so a cross build (such as the Windows one) that has
# no copy of it for its target uses the build machine's headers. They are
# copied into the build tree: putting the build machine's include directory
# itself on the path would bring its C library headers along.
find_path(KAVRIN_HOST_CLI11_INCLUDE CLI/CLI.hpp
  PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(kavrin_cli11_copy ${CMAKE_BINARY_DIR}/host-headers)
file(COPY ${KAVRIN_HOST_CLI11_INCLUDE}/CLI DESTINATION ${kavrin_cli11_copy})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${kavrin_cli11_copy})
