#!/usr/bin/env bash
# Builds, for x86_64-w64-mingw32, the static libraries of the Windows programs from Debian's
# source packages of the versions the Linux build uses, into a cache outside the clone:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/corvane/windows-libs/<library>-<source version>/
# Each prefix is built in a temporary folder and renamed once whole, so a cut build leaves
# nothing that looks done; a prefix already there is not built again.
# Prints on stdout the path of a file that lists the prefixes, one a line
# (cmake -DCORVANE_WINDOWS_LIBS=<that file>); progress goes to stderr.
# Needs what `scripts/install-deps.sh windows` installs. CORVANE_JOBS sets the compile jobs
# (default: one a core); CORVANE_WINDOWS_LIBS_CACHE another cache folder;
# CORVANE_WINDOWS_LIBS_ONLY="fmt spdlog" only those libraries (a library's own dependencies
# must be among them).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${CORVANE_WINDOWS_LIBS_CACHE:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/corvane/windows-libs}
jobs=${CORVANE_JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
mingw_root=/usr/$triple

say() { printf 'windows-libs: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

mkdir -p "$cache/.tmp" "$cache/sets"
# One run at a time builds into the cache; a second one waits and then finds the prefixes.
exec 9>"$cache/.lock"
flock -n 9 || { say "another run builds into $cache: waiting for it"; flock 9; }
# What a cut or failed run left behind.
rm -rf "${cache:?}"/.tmp/*

# The source versions to build for an installed package, best first: its own source's
# version. When the archive no longer holds that source (a security update replaced it), the
# archive's versions of the same upstream series, newest first: a fresh machine installs one
# of those for its Linux build too.
source_versions() { # <binary package>
  local pkg=$1 src ver series
  src=$(dpkg-query -W -f='${source:Package}' "$pkg" 2>/dev/null) || die "$pkg is not installed (scripts/install-deps.sh windows)"
  ver=$(dpkg-query -W -f='${source:Version}' "$pkg")
  echo "$src"
  if apt-cache showsrc "$src" 2>/dev/null | grep -x "Version: $ver" >/dev/null; then
    echo "$ver"
    return
  fi
  series=$(sed -E 's/^([0-9]+:)?([0-9]+\.[0-9]+).*/\1\2/' <<<"$ver")
  apt-cache showsrc "$src" 2>/dev/null | awk '/^Version:/ { print $2 }' | grep -F "$series" |
    sort -u | sort -rV | grep . ||
    die "the archive has no source of $src (installed: $ver); is there a deb-src entry? (scripts/install-deps.sh windows)"
}

# Fetches a source package into the current folder; apt checks it against the signed index.
fetch() { # <source> <version>
  local only=
  [ "$1" != boost1.81 ] || only=--download-only # the few files it needs come out of the tarball
  apt-get source -q $only "$1=$2" >fetch.log 2>&1
}

cmake_build() { # <source dir> <install prefix> [cmake args...]
  local src=$1 prefix=$2
  shift 2
  cmake -S "$src" -B build -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    "-DCMAKE_FIND_ROOT_PATH=$mingw_root;$deps_prefixes" "-DCMAKE_PREFIX_PATH=$deps_prefixes" \
    -DZLIB_USE_STATIC_LIBS=ON "$@" >configure.log 2>&1 || { tail -40 configure.log >&2; return 1; }
  cmake --build build -j "$jobs" >build.log 2>&1 || { tail -40 build.log >&2; return 1; }
  DESTDIR=$PWD/stage cmake --install build >install.log 2>&1 || { tail -20 install.log >&2; return 1; }
}

# --- the recipes: each runs in an empty folder and installs into $PWD/stage$prefix ---

build_openssl() {
  cd openssl-*/
  # The folders OpenSSL reads its configuration, engines and modules from are compiled in.
  # On Windows a Unix path such as the cache's names a folder on the current drive that any
  # user may create; these are OpenSSL's own defaults for Windows, writable only by an
  # administrator. (Configure takes "C:/..." for a relative path, so the configuration
  # folder is given from the prefix.)
  ./Configure mingw64 --cross-compile-prefix=$triple- CC=gcc-posix no-tests no-shared \
    --prefix="C:/Program Files/OpenSSL" --openssldir="../Common Files/SSL" --libdir=lib \
    >../configure.log 2>&1 || { tail -20 ../configure.log >&2; return 1; }
  make -j "$jobs" build_libs >../build.log 2>&1 || { tail -40 ../build.log >&2; return 1; }
  mkdir -p "../stage$prefix/include" "../stage$prefix/lib"
  cp -r include/openssl "../stage$prefix/include/"
  cp libcrypto.a libssl.a "../stage$prefix/lib/"
  cd ..
}

build_curl() {
  # Only HTTP(S) with OpenSSL and zlib. Built for Windows with OpenSSL, curl takes the
  # Windows certificate store when asked (CURLSSLOPT_NATIVE_CA). No default CA file or folder:
  # this machine's /etc/ssl would be a folder on C: that any user may create.
  cmake_build curl-*/ "$prefix" -DBUILD_CURL_EXE=OFF -DBUILD_LIBCURL_DOCS=OFF -DENABLE_CURL_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DOPENSSL_ROOT_DIR="$(dep openssl)" -DOPENSSL_USE_STATIC_LIBS=ON
}

build_libzip() {
  cmake_build libzip-*/ "$prefix" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

build_re2() {
  # Debian's source leaves out the generated tables; they are made from unicode-data, as
  # Debian's build does.
  (cd re2-*/ && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) >tables.log 2>&1 || { cat tables.log >&2; return 1; }
  cmake_build re2-*/ "$prefix" -DRE2_BUILD_TESTING=OFF
}

build_pugixml() {
  cmake_build pugixml-*/ "$prefix" -DPUGIXML_BUILD_TESTS=OFF
}

build_fmt() {
  cmake_build fmtlib-*/ "$prefix" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}

build_spdlog() {
  # As Debian's Linux spdlog: a compiled library on the external fmt.
  cmake_build spdlog-*/ "$prefix" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_INSTALL=ON \
    -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF
}

build_googletest() {
  # Debian's googletest package ships its source.
  cmake_build /usr/src/googletest "$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_boost() {
  # The headers are the installed ones (the same version); the cross build sees them in an
  # include folder of their own, never /usr/include. Boost.JSON and Boost.URL compile from
  # their one-file sources; Boost.JSON's allocator takes Boost.Container's default memory
  # resource, whose source comes from the source package.
  local orig
  orig=$(ls boost1.81_*.orig.tar.*)
  tar -xf "$orig" --wildcards '*/libs/container/src/global_resource.cpp' >/dev/null
  # The source must stand as Debian ships it: no Debian patch touches it.
  if tar -xOf boost1.81_*.debian.tar.* --wildcards 'debian/patches/*' 2>/dev/null |
    grep '^+++ .*libs/container/src/global_resource.cpp' >/dev/null; then
    die "a Debian patch of boost1.81 changes global_resource.cpp: apply it here"
  fi
  mkdir -p src/include
  ln -s /usr/include/boost src/include/boost
  cp -r boost*/libs/container/src src/container
  cat >src/json.cpp <<'EOF'
#include <boost/json/src.hpp>
EOF
  cat >src/url.cpp <<'EOF'
#include <boost/url/src.hpp>
EOF
  cat >src/CMakeLists.txt <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(corvane_boost LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 17)
include_directories(BEFORE SYSTEM ${CMAKE_SOURCE_DIR}/include)
add_compile_definitions(BOOST_ALL_NO_LIB BOOST_JSON_STATIC_LINK BOOST_URL_STATIC_LINK BOOST_CONTAINER_STATIC_LINK)
add_library(boost_container STATIC container/global_resource.cpp)
add_library(boost_json STATIC json.cpp)
add_library(boost_url STATIC url.cpp)
install(TARGETS boost_container boost_json boost_url ARCHIVE DESTINATION lib)
EOF
  cmake_build src "$prefix"
  mkdir -p "stage$prefix/include"
  ln -s /usr/include/boost "stage$prefix/include/boost"
}

build_icu() {
  local src native
  src=$(ls -d "$PWD"/icu-*/source)
  native=$PWD/native
  # Cross-compiling ICU takes two of its tools (icupkg, pkgdata) built for this machine, with
  # the libraries they link; they only package the data, so they need no optimisation.
  mkdir -p native/lib native/bin cross/lib cross/bin
  (cd native && CC=gcc CXX=g++ CFLAGS=-O0 CXXFLAGS=-O0 "$src/configure" --disable-shared --enable-static \
    --disable-tests --disable-samples --disable-extras --disable-icuio --disable-layoutex \
    >../configure-native.log 2>&1) || { tail -20 configure-native.log >&2; return 1; }
  (
    make -C native config/icucross.mk config/icucross.inc || exit 1
    for d in stubdata common i18n tools/toolutil tools/icupkg tools/pkgdata; do
      make -C "native/$d" -j "$jobs" || exit 1
    done
  ) >build-native.log 2>&1 || { tail -40 build-native.log >&2; return 1; }
  # For Windows only the common library and the data library: the programs use no other
  # part. The data is ICU's own (source/data/in), as in Debian's Linux ICU.
  (cd cross && CC=$triple-gcc-posix CXX=$triple-g++-posix "$src/configure" --host=$triple --with-cross-build="$native" \
    --prefix="$prefix" --disable-shared --enable-static --disable-tests --disable-samples --disable-extras \
    --disable-icuio --disable-layoutex --disable-tools --with-data-packaging=static \
    >../configure.log 2>&1) || { tail -20 configure.log >&2; return 1; }
  (make -C cross/common -j "$jobs" && make -C cross/data -j "$jobs") >build.log 2>&1 || { tail -40 build.log >&2; return 1; }
  make -C cross/common install DESTDIR="$PWD/stage" >install.log 2>&1 || { tail -20 install.log >&2; return 1; }
  # pkgdata names mingw's static data library without "lib".
  cp cross/lib/sicudt.a "stage$prefix/lib/libsicudt.a"
}

# --- the libraries, each after the ones it builds against ---
# name  binary package of the Linux build (its source's version keys the prefix)  deps
libraries=(
  "openssl libssl-dev"
  "curl libcurl4-openssl-dev openssl"
  "libzip libzip-dev"
  "re2 libre2-dev"
  "pugixml libpugixml-dev"
  "fmt libfmt-dev"
  "spdlog libspdlog-dev fmt"
  "boost libboost1.81-dev"
  "googletest googletest"
  "icu libicu-dev"
)

# CORVANE_WINDOWS_LIBS_ONLY="name..." builds and lists only those.
if [ -n "${CORVANE_WINDOWS_LIBS_ONLY:-}" ]; then
  only=()
  for entry in "${libraries[@]}"; do
    read -r name _ <<<"$entry"
    [[ " $CORVANE_WINDOWS_LIBS_ONLY " != *" $name "* ]] || only+=("$entry")
  done
  [ ${#only[@]} -gt 0 ] || die "CORVANE_WINDOWS_LIBS_ONLY names no library of this script"
  libraries=("${only[@]}")
fi

# The key of what goes into a prefix beside the source version: the recipe, the compiler,
# the toolchain file, zlib, and the prefixes it builds against.
compiler=$($triple-g++-posix --version | head -1)
zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
declare -A prefix_of

dep() { echo "${prefix_of[$1]}"; }

prefix_key() { # <name> <version>
  echo "$1-${2//:/_}"
}

stamp_of() { # <name> <dependency prefixes...>: the recipe's key, beside the source version
  local name=$1 d
  shift
  {
    declare -f "build_$name"
    printf '%s\n' "$compiler" "$zlib"
    cat "$toolchain"
    # A dependency built again builds this one again.
    for d in "$@"; do echo "$d"; grep -E '^(recipe|source) ' "$d/corvane-build.txt"; done
  } | sha256sum | cut -c1-16
}

is_built() { # <prefix> <stamp>
  [ -f "$1/corvane-build.txt" ] && grep -qx "recipe $2" "$1/corvane-build.txt"
}

total_start=$SECONDS
built=0
for entry in "${libraries[@]}"; do
  read -r name pkg deps <<<"$entry"
  deps_prefixes=
  dep_list=()
  for d in $deps; do
    deps_prefixes+="${deps_prefixes:+;}$(dep "$d")"
    dep_list+=("$(dep "$d")")
  done
  stamp=$(stamp_of "$name" "${dep_list[@]}")
  mapfile -t versions < <(source_versions "$pkg"; echo "$?")
  [ "${versions[-1]}" = 0 ] || exit 1
  unset 'versions[-1]'
  src=${versions[0]}
  versions=("${versions[@]:1}")
  # The best version already built, when the installed one's source is gone.
  version=
  if [ ${#versions[@]} -gt 1 ]; then
    for v in "${versions[@]}"; do
      if is_built "$cache/$(prefix_key "$name" "$v")" "$stamp"; then version=$v; break; fi
    done
  fi
  if [ -z "$version" ] && is_built "$cache/$(prefix_key "$name" "${versions[0]}")" "$stamp"; then
    version=${versions[0]}
  fi
  if [ -n "$version" ]; then
    prefix=$cache/$(prefix_key "$name" "$version")
    prefix_of[$name]=$prefix
    say "$(basename "$prefix"): built already"
    continue
  fi
  work=$(mktemp -d "$cache/.tmp/$name.XXXXXX")
  start=$SECONDS
  if [ "$name" = googletest ]; then
    version=${versions[0]}
  else
    for v in "${versions[@]}"; do
      if (cd "$work" && fetch "$src" "$v"); then version=$v; break; fi
      say "$src $v: apt-get source failed: $(grep '^E:' "$work/fetch.log" | head -1)"
      rm -rf "${work:?}"/* 
    done
    [ -n "$version" ] || die "$src: no source could be fetched"
  fi
  [ "$version" = "${versions[0]}" ] && [ ${#versions[@]} -eq 1 ] ||
    say "$src: the archive no longer holds the source of the installed $pkg; building $version"
  key=$(prefix_key "$name" "$version")
  prefix=$cache/$key
  prefix_of[$name]=$prefix
  say "$key: building"
  if ! (cd "$work" && "build_$name"); then
    die "$key: the build failed; its logs are in $work"
  fi
  printf 'recipe %s\nsource %s %s\nbuilt %s\n' "$stamp" "$src" "$version" "$(date -u +%FT%TZ)" \
    >"$work/stage$prefix/corvane-build.txt"
  # A prefix whose recipe changed is replaced whole.
  if [ -e "$prefix" ]; then
    mv "$prefix" "$work/old"
  fi
  mv "$work/stage$prefix" "$prefix"
  rm -rf "$work"
  built=$((built + 1))
  say "$key: built in $((SECONDS - start)) s"
done
[ "$built" -eq 0 ] || say "$built libraries built in $((SECONDS - total_start)) s"

# The list of this run's prefixes, named by its content so that it never changes under
# a build that uses it.
list=$(for entry in "${libraries[@]}"; do read -r name _ <<<"$entry"; echo "${prefix_of[$name]}"; done)
file=$cache/sets/$(sha256sum <<<"$list" | cut -c1-16).txt
if [ ! -f "$file" ]; then
  printf '%s\n' "$list" >"$file.tmp"
  mv "$file.tmp" "$file"
fi
echo "$file"
