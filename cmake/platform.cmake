# Platform libraries under the transports, as the target kavrin_platform_io,
# and the choice of platform sources (kavrin_platform_sources).
#
#   Linux:   hidapi (hidraw back end) and libserialport through pkg-config.
#   macOS:   hidapi and libserialport through pkg-config, and Qt 6, where
#            Homebrew or MacPorts installs them.
#   Windows: the Win32 HID API and SetupAPI; no third-party library.
add_library(kavrin_platform_io INTERFACE)

if(EMSCRIPTEN)
  # The web page: WebHID through the page's JavaScript (web/webhid_layer.cpp
  # takes the place of the hidapi and libserialport layers).
elseif(WIN32)
  target_link_libraries(kavrin_platform_io INTERFACE setupapi hid)
  # windows.h without the parts nobody here uses (faster to compile) and
  # without its min/max macros.
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)
  # Programs run by the build itself (the image tools) and the tests run
  # through this wrapper under Wine, in a Wine prefix inside the build.
  if(CMAKE_CROSSCOMPILING AND KAVRIN_WINE)
    set(KAVRIN_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
  endif()
else()
  if(APPLE)
    # Homebrew (/opt/homebrew on Apple silicon, /usr/local on Intel) and
    # MacPorts (/opt/local); Qt 6 is keg-only in some Homebrew versions.
    set(mac_prefixes)
    find_program(KAVRIN_BREW brew PATHS /opt/homebrew/bin /usr/local/bin)
    if(KAVRIN_BREW)
      execute_process(COMMAND ${KAVRIN_BREW} --prefix OUTPUT_VARIABLE brew_prefix
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(brew_prefix)
        list(APPEND mac_prefixes ${brew_prefix} ${brew_prefix}/opt/qt ${brew_prefix}/opt/qt@6)
      endif()
    endif()
    list(APPEND mac_prefixes /opt/homebrew /opt/homebrew/opt/qt /usr/local /usr/local/opt/qt
                /opt/local /opt/local/libexec/qt6)
    foreach(dir ${mac_prefixes})
      if(IS_DIRECTORY ${dir})
        list(APPEND CMAKE_PREFIX_PATH ${dir})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES CMAKE_PREFIX_PATH)
    set(hidapi_module hidapi)
  else()
    set(hidapi_module hidapi-hidraw)
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET ${hidapi_module})
  pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
  target_link_libraries(kavrin_platform_io INTERFACE PkgConfig::HIDAPI PkgConfig::SERIALPORT)
endif()

# Drops from the list `var` the sources that do not belong to this platform:
# <name>_win32.cpp serves Windows only, and on Windows it takes the place of
# <name>.cpp; the files in KAVRIN_POSIX_ONLY_SOURCES have a Windows
# counterpart of another name.
set(KAVRIN_POSIX_ONLY_SOURCES hidapi_layers.cpp serial_libserialport.cpp serial_termios.cpp)
function(kavrin_platform_sources var)
  set(kept)
  foreach(src ${${var}})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(file ${src} NAME)
    get_filename_component(dir ${src} DIRECTORY)
    if(name MATCHES "_win32$")
      if(WIN32)
        list(APPEND kept ${src})
      endif()
    elseif(WIN32 AND (EXISTS ${dir}/${name}_win32.cpp OR file IN_LIST KAVRIN_POSIX_ONLY_SOURCES))
      # replaced on Windows
    elseif(EMSCRIPTEN AND file IN_LIST KAVRIN_POSIX_ONLY_SOURCES)
      # replaced in the web page
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# A Windows console program's resources: its version (shown in the file's
# properties) and the manifest with the UTF-8 code page. Nothing elsewhere.
function(kavrin_windows_resources tool description)
  if(NOT WIN32)
    return()
  endif()
  set(manifest ${PROJECT_SOURCE_DIR}/cmake/windows_program.manifest)
  set(version_minor ${PROJECT_VERSION_MINOR})
  if(version_minor STREQUAL "")
    set(version_minor 0)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${tool}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows_program.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${manifest})
  target_sources(${tool} PRIVATE ${rc})
endfunction()
