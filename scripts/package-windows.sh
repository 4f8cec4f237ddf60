#!/usr/bin/env bash
# Writes the Windows release zip of a mingw-w64 build folder:
#   <build>/dist/corvane-kelm-<version>-windows-x64.zip
# with corvane-server.exe, corvane-tray.exe and README-Windows.txt (CRLF). Each program
# may load only DLLs that Windows ships (scripts/windows-system-dlls.txt); one that
# needs another is not packaged. A build without corvane-server.exe writes no release
# zip (one without the server is not the product): it says so and ends with 0;
# --without-server then writes corvane-kelm-<version>-windows-x64-without-server.zip,
# for checking the rest.
#   package-windows.sh [--without-server] BUILD
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
without_server=0
if [ "${1:-}" = --without-server ]; then without_server=1; shift; fi
build=$(cd "${1:?usage: package-windows.sh [--without-server] BUILD}" && pwd)
say() { printf 'package-windows: %s\n' "$*" >&2; }

version=$(sed -n 's/^CORVANE_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { say "no CORVANE_VERSION in $build/CMakeCache.txt"; exit 1; }
dist=$build/dist
name=corvane-kelm-$version-windows-x64
mkdir -p "$dist"
rm -f "$dist/$name.zip" "$dist/$name-without-server.zip"

server=$build/cmd/server/corvane-server.exe
tray=$build/cmd/tray/corvane-tray.exe
[ -f "$tray" ] || { say "no corvane-tray.exe in $build"; exit 1; }
programs=("$tray")
if [ -f "$server" ]; then
  programs=("$server" "$tray")
elif [ $without_server = 1 ]; then
  name=$name-without-server
  say "corvane-server.exe is missing from this build: writing $name.zip, which is not a release"
else
  say "corvane-server.exe is missing from this build (it does not build for Windows yet): no release zip written"
  exit 0
fi

# Every DLL a program imports must be one Windows ships.
system=$(grep -v '^#' "$repo/scripts/windows-system-dlls.txt")
for exe in "${programs[@]}"; do
  while read -r dll; do
    if ! grep -qxF "${dll,,}" <<<"$system"; then
      say "$(basename "$exe") loads $dll, which Windows does not ship: not packaged"
      exit 1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done

stage=$(mktemp -d "$dist/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/files"
cp "${programs[@]}" "$stage/files/"
# The administrator's text, with Windows line ends.
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' "$repo/scripts/README-Windows.txt" > "$stage/files/README-Windows.txt"
# The files at the top, to be unpacked straight into their program folder.
(cd "$stage/files" && zip -q -X "../$name.zip" *)
# Renamed once whole, so a cut run leaves no zip that looks done.
mv "$stage/$name.zip" "$dist/$name.zip"
say "wrote $dist/$name.zip"
