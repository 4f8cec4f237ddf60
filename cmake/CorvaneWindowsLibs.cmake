# The libraries of the Linux build, for the mingw-w64 build: static builds from Debian's
# sources (scripts/windows-libs.sh), one prefix each, listed one a line in the file
# CORVANE_WINDOWS_LIBS. They come as the targets the Linux build links (cmake/CorvaneDeps.cmake).
file(STRINGS "${CORVANE_WINDOWS_LIBS}" _corvane_libs_prefixes)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORVANE_WINDOWS_LIBS}")
foreach(prefix IN LISTS _corvane_libs_prefixes)
  if(NOT IS_DIRECTORY "${prefix}")
    message(FATAL_ERROR "${CORVANE_WINDOWS_LIBS} names ${prefix}, which is not there: run scripts/windows-libs.sh")
  endif()
  get_filename_component(_name "${prefix}" NAME)
  string(REGEX REPLACE "-[0-9].*$" "" _name "${_name}")
  set(CORVANE_WINDOWS_LIB_${_name} "${prefix}")
endforeach()
foreach(lib openssl curl libzip re2 pugixml fmt spdlog boost googletest icu)
  if(NOT CORVANE_WINDOWS_LIB_${lib})
    message(FATAL_ERROR "${CORVANE_WINDOWS_LIBS} lists no prefix of ${lib}")
  endif()
endforeach()
# The prefixes lie outside the toolchain's root; find_package looks only below a root.
list(APPEND CMAKE_FIND_ROOT_PATH ${_corvane_libs_prefixes})
list(APPEND CMAKE_PREFIX_PATH ${_corvane_libs_prefixes})

# The import library of zlib1.dll sits beside the static one; the programs take no DLLs.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR "${CORVANE_WINDOWS_LIB_openssl}")
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)
find_package(spdlog REQUIRED CONFIG)
find_package(pugixml REQUIRED CONFIG)
find_package(re2 REQUIRED CONFIG)
find_package(libzip REQUIRED CONFIG)
find_package(GTest REQUIRED CONFIG)

# OpenSSL's static libcrypto also takes GDI (its Configure for mingw64 says so).
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES gdi32)
# A static libzip's header declares its functions as DLL imports unless told otherwise.
set_property(TARGET libzip::zip APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)

# The Linux build takes RE2 and libzip through pkg-config; the same names here.
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBZIP INTERFACE libzip::zip)

# Boost: the installed headers (an include folder holding only boost/) and the static
# libraries of Boost.JSON, Boost.URL and the part of Boost.Container that JSON uses.
set(_boost "${CORVANE_WINDOWS_LIB_boost}")
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_boost}/include"
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB")
add_library(Boost::boost ALIAS Boost::headers)
foreach(part container json url)
  add_library(Boost::${part} STATIC IMPORTED)
  set_target_properties(Boost::${part} PROPERTIES
    IMPORTED_LOCATION "${_boost}/lib/libboost_${part}.a"
    INTERFACE_LINK_LIBRARIES Boost::headers)
endforeach()
set_property(TARGET Boost::json APPEND PROPERTY INTERFACE_LINK_LIBRARIES Boost::container)

# ICU: the common library with its data library (the programs use no other part); static,
# so the headers must not declare DLL imports.
set(_icu "${CORVANE_WINDOWS_LIB_icu}")
add_library(ICU::data STATIC IMPORTED)
set_target_properties(ICU::data PROPERTIES IMPORTED_LOCATION "${_icu}/lib/libsicudt.a")
add_library(ICU::uc STATIC IMPORTED)
set_target_properties(ICU::uc PROPERTIES
  IMPORTED_LOCATION "${_icu}/lib/libsicuuc.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_icu}/include"
  INTERFACE_COMPILE_DEFINITIONS "U_STATIC_IMPLEMENTATION"
  INTERFACE_LINK_LIBRARIES "ICU::data;advapi32")
