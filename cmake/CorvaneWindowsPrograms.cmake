# The build of the Windows programs (this source tree configured with
# cmake/mingw-w64-x86_64.cmake). Without CORVANE_WINDOWS_LIBS only plain Win32 code is
# built; with it (the file scripts/windows-libs.sh prints), the libraries of the Linux
# build too, as static builds from Debian's sources.
enable_language(RC)
set(CORVANE_WINDOWS_LIBS "" CACHE FILEPATH
  "File listing the prefixes of the Windows libraries, one a line (scripts/windows-libs.sh prints its path)")
if(CORVANE_WINDOWS_LIBS)
  include(CorvaneWindowsLibs)
endif()
include(CorvaneTargets)

# Windows 7 interfaces and their full record layouts; wide-character Win32 calls.
target_compile_definitions(corvane_options INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  _WIN32_WINNT=0x0601 WINVER=0x0601 NTDDI_VERSION=0x06010000)

# The Win32 system libraries as targets, since only targets are linked.
foreach(lib advapi32 ole32 shell32 user32 version)
  add_library(Win32::${lib} INTERFACE IMPORTED)
  set_target_properties(Win32::${lib} PROPERTIES IMPORTED_LIBNAME ${lib})
endforeach()

# Resource scripts take the version as four numbers.
string(REGEX MATCHALL "[0-9]+" _corvane_version_parts "${CORVANE_VERSION}")
list(APPEND _corvane_version_parts 0 0 0 0)
list(SUBLIST _corvane_version_parts 0 4 _corvane_version_parts)
list(JOIN _corvane_version_parts "," CORVANE_RC_VERSION_COMMAS)
list(JOIN _corvane_version_parts "." CORVANE_RC_VERSION_DOTS)

# Without a Windows build of {fmt} (the libraries built from Debian's sources), it is
# taken header-only from Debian's headers, through an include folder that holds
# only them (the cross build never sees /usr/include itself).
if(NOT TARGET fmt::fmt)
  set(_corvane_fmt_root "${PROJECT_BINARY_DIR}/include/fmt-headers")
  file(MAKE_DIRECTORY "${_corvane_fmt_root}")
  file(CREATE_LINK /usr/include/fmt "${_corvane_fmt_root}/fmt" SYMBOLIC)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_corvane_fmt_root}"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
endif()
foreach(lib ws2_32 iphlpapi)
  add_library(Win32::${lib} INTERFACE IMPORTED)
  set_target_properties(Win32::${lib} PROPERTIES IMPORTED_LIBNAME ${lib})
endforeach()

# corvane_windows_resources(<target> NAME <program name> DESCRIPTION <text> [ICON <file>]):
# gives the executable its version block (product "Corvane Kelm", CORVANE_VERSION), a
# manifest (UTF-8 as the active code page, long paths) and, with ICON, its icon.
function(corvane_windows_resources target)
  cmake_parse_arguments(ARG "" "NAME;DESCRIPTION;ICON" "" ${ARGN})
  set(CORVANE_RC_NAME "${ARG_NAME}")
  set(CORVANE_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(CORVANE_RC_ICON_LINE "")
  if(ARG_ICON)
    set(CORVANE_RC_ICON_LINE "1 ICON \"${ARG_ICON}\"")
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-resources")
  set(CORVANE_RC_MANIFEST "${dir}/${ARG_NAME}.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest.in" "${CORVANE_RC_MANIFEST}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in" "${dir}/${ARG_NAME}.rc" @ONLY)
  target_sources(${target} PRIVATE "${dir}/${ARG_NAME}.rc")
  set_property(SOURCE "${dir}/${ARG_NAME}.rc" TARGET_DIRECTORY ${target} APPEND PROPERTY
    OBJECT_DEPENDS "${CORVANE_RC_MANIFEST}" ${ARG_ICON})
endfunction()

# With the libraries, the server's components are built too, as in the Linux build but
# without their tests and benchmarks: the tests run on Linux.
if(CORVANE_WINDOWS_LIBS)
  set(CORVANE_BUILD_TESTS OFF)
  set(CORVANE_BUILD_BENCH OFF)
  function(corvane_wine_test)
  endfunction()
  set(CORVANE_WINDOWS_COMPONENTS version protocol wimmeta fileutil tlsutil discover httpd pxe httpclient bootreportstore store
    server)
  # Components whose port is under way, tried in a build folder of one's own,
  # e.g. -DCORVANE_WINDOWS_TRY="<component>".
  set(CORVANE_WINDOWS_TRY "" CACHE STRING "Further components to compile for Windows while they are ported")
  set(_corvane_try ${CORVANE_WINDOWS_TRY})
  # core is always built, and the components above are.
  list(REMOVE_ITEM _corvane_try core ${CORVANE_WINDOWS_COMPONENTS})
  list(APPEND CORVANE_WINDOWS_COMPONENTS ${_corvane_try})
  if("server" IN_LIST CORVANE_WINDOWS_COMPONENTS)
    add_subdirectory(web)
  endif()
else()
  set(CORVANE_WINDOWS_COMPONENTS)
endif()

# The folders with Windows programs; each one's CMakeLists.txt checks WIN32.
set(CORVANE_WINDOWS_DIRS internal/core internal/platform)
foreach(comp IN LISTS CORVANE_WINDOWS_COMPONENTS)
  list(APPEND CORVANE_WINDOWS_DIRS internal/${comp})
endforeach()
list(APPEND CORVANE_WINDOWS_DIRS cmd/server cmd/tray tests/wine)
foreach(dir IN LISTS CORVANE_WINDOWS_DIRS)
  add_subdirectory(${dir})
endforeach()

# The server's resources, once this build makes corvane-server.exe.
if(TARGET corvane-server)
  corvane_windows_resources(corvane-server NAME corvane-server
    DESCRIPTION "Corvane Kelm server (console program and Windows service)"
    ICON "${PROJECT_SOURCE_DIR}/cmd/tray/resources/corvane-tray.ico")
endif()
