#!/usr/bin/env bash
# The Windows zip of scripts/package-windows.sh: made from the mingw-w64 build, unpacked
# with unzip, it holds the programs and the administrator's text (CRLF) and nothing
# else, and each program loads only DLLs that Windows ships. A program that needs
# another DLL, and a build without the server, get no release zip.
#   package_windows_test.sh WINDOWS-BUILD VERSION
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
system=$(grep -v '^#' "$repo/scripts/windows-system-dlls.txt")

if [ -f "$build/cmd/server/corvane-server.exe" ]; then
  bash "$repo/scripts/package-windows.sh" "$build"
  zip=$build/dist/corvane-kelm-$version-windows-x64.zip
  want=$(printf '%s\n' README-Windows.txt corvane-server.exe corvane-tray.exe)
else
  # Until the server builds for Windows: the release zip is refused, the rest checked.
  out=$(bash "$repo/scripts/package-windows.sh" "$build" 2>&1)
  grep -q "corvane-server.exe is missing" <<<"$out" || bad "no word of the missing server: $out"
  [ ! -e "$build/dist/corvane-kelm-$version-windows-x64.zip" ] || bad "a release zip without the server"
  bash "$repo/scripts/package-windows.sh" --without-server "$build"
  zip=$build/dist/corvane-kelm-$version-windows-x64-without-server.zip
  want=$(printf '%s\n' README-Windows.txt corvane-tray.exe)
fi

unzip -q "$zip" -d "$work/unpacked"
got=$(cd "$work/unpacked" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$got" = "$want" ] || bad "the zip holds: $(echo $got); expected: $(echo $want)"

text=$work/unpacked/README-Windows.txt
if [ -f "$text" ]; then
  [ "$(grep -c $'\r$' "$text")" = "$(wc -l <"$text")" ] || bad "README-Windows.txt has lines without CRLF"
  for needle in "Corvane Kelm $version for Windows x64" 'C:\Program Files\Corvane Kelm' \
    'corvane-server.exe install -data C:\ProgramData\Corvane' 'reset-admin -data' 'TLS fingerprint' \
    'protocol=TCP localport=8967' 'protocol=UDP localport=8968' 'protocol=UDP localport=67,4011' \
    'protocol=UDP localport=69 ' 'protocol=TCP localport=8969' 'Ctrl+C'; do
    grep -qF -- "$needle" "$text" || bad "README-Windows.txt does not say: $needle"
  done
fi

for exe in "$work"/unpacked/*.exe; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$dlls" ] || bad "$(basename "$exe"): no imports read"
  for dll in $dlls; do
    grep -qxF "${dll,,}" <<<"$system" || bad "$(basename "$exe") loads $dll, which Windows does not ship"
  done
done

# A build whose tray needs a DLL of the compiler (libstdc++): not packaged.
fake=$work/fake
mkdir -p "$fake/cmd/tray" "$fake/cmd/server"
echo "CORVANE_VERSION:STRING=$version" >"$fake/CMakeCache.txt"
printf '#include <iostream>\nint main() { std::cout << "x"; }\n' >"$work/x.cpp"
x86_64-w64-mingw32-g++ -o "$fake/cmd/tray/corvane-tray.exe" "$work/x.cpp"
# Read whole first: grep -q ends early, and under pipefail the writer's broken pipe fails the test.
imports=$(x86_64-w64-mingw32-objdump -p "$fake/cmd/tray/corvane-tray.exe")
grep -qi 'DLL Name: libstdc++' <<<"$imports" || bad "the fixture does not load libstdc++"
cp "$fake/cmd/tray/corvane-tray.exe" "$fake/cmd/server/corvane-server.exe"
if out=$(bash "$repo/scripts/package-windows.sh" "$fake" 2>&1); then bad "packaged a program that needs libstdc++"; fi
grep -q "which Windows does not ship: not packaged" <<<"$out" || bad "the refusal does not say why: $out"
[ -z "$(ls -A "$fake/dist")" ] || bad "the refused package left: $(ls -A "$fake/dist")"

[ $fail = 0 ] && echo PASS || { echo FAIL; exit 1; }
