#!/usr/bin/env bash
# Tests of scripts/install.sh, release.sh and deb.sh with real tools and real files.
#   packaging_test.sh CASE      (validate, deb, hardening, install, update_road, bad_input, release_refusals,
#                                prefix_names, interrupted, stopped_runs, two_copies, out_of_space, uninstall_checks)
# Needs TOLVARIN_EXE, TOLVARIN_BRIDGE and TOLVARIN_BUILD_DIR (set by CTest). Exit 77 skips.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source="$(cd "$here/../.." && pwd)"
scripts="$source/scripts"
build="${TOLVARIN_BUILD_DIR:?}"
id=com.wendrak.tolvarin

root="$(mktemp -d "${TMPDIR:-/tmp}/tolvarin-packaging.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The small file system of out_of_space, mounted in this test's own mount namespace.
  [ -z "${TOLVARIN_TEST_OWN_MOUNTS:-}" ] || umount "$root/small" 2>/dev/null || true
  chmod -R u+w "$root" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
# Waits for a condition with a generous deadline, looking again every 50 ms.
eventually() {
  local until=$((SECONDS + 60))
  while ((SECONDS < until)); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}
# Every process below $1, children first found.
descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
need() { command -v "$1" >/dev/null || fail "$1 is not installed (bash scripts/deps.sh)"; }

# A private desktop for the scripts: HOME and XDG folders inside this test's folder.
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
# The version CMakeLists.txt names, which the test build was built as.
cmake_version="$(sed -n 's/^project(tolvarin VERSION \([0-9][0-9.]*\).*/\1/p' "$source/CMakeLists.txt")"
# Releases of the test are dated by a fixed commit time.
export SOURCE_DATE_EPOCH=1700000000

# A build folder's layout with the test build's icons, tree-swap helper and list of libraries loaded
# on first use in it; the program is the caller's to put in src/lib.
build_folder() {
  mkdir -p "$1/src/lib" "$1/src/updater"
  ln -s "$build/icons" "$1/icons"
  ln -s "$build/first-use-libraries.txt" "$1/first-use-libraries.txt"
  ln -s "$build/src/updater/tolvarin-swap-tree" "$1/src/updater/tolvarin-swap-tree"
}

# A build folder whose program is a small real executable with debug information that answers
# --version as the real one does ("tolvarin <version>"); the icons are
# the test build's renderings.
standin_build() {
  local dir="$1" version="$2"
  build_folder "$dir"
  printf '#include <stdio.h>\n#include <string.h>\nint main(int argc, char** argv) {\n  if (argc > 1 && strcmp(argv[1], "--version") == 0) return puts("tolvarin %s") < 0;\n  puts("Tolvarin/%s stand-in");\n  return 0;\n}\n' "$version" "$version" >"$dir/main.c"
  cc -g -O1 -o "$dir/src/lib/tolvarin" "$dir/main.c"
}

# Every file and folder under the given roots, with sizes of files, for before/after comparisons
# (a root that is not there lists nothing).
listing() { { find "$@" -printf '%y %p %s\n' 2>/dev/null || true; } | LC_ALL=C sort; }

case_validate() {
  need desktop-file-validate
  need appstreamcli
  source "$scripts/packaging.sh"
  # The tree's entry (a name on PATH) and registered ones with absolute paths that need quoting.
  local program
  for program in tolvarin "/opt/tolvarin/bin/tolvarin" "$root/with space/100% \"odd\" \$dir/bin/tolvarin"; do
    write_desktop_entry "$program" "$root/$id.desktop"
    desktop-file-validate "$root/$id.desktop" || fail "desktop-file-validate refused the entry for $program"
  done
  local key
  for key in "Name=Tolvarin" "Name[ru]=Tolvarin" "Name[es]=Tolvarin" "Icon=$id" "StartupWMClass=Tolvarin" \
    "X-GNOME-SingleWindow=true" "Comment=AI assistant overlay with live transcripts for meetings, interviews and everyday work"; do
    grep -qxF "$key" "$root/$id.desktop" || fail "the desktop entry lacks $key"
  done
  grep -q '^GenericName=' "$root/$id.desktop" && grep -q '^Categories=' "$root/$id.desktop" &&
    grep -q '^Keywords=' "$root/$id.desktop" && grep -q '^Comment\[ru\]=' "$root/$id.desktop" &&
    grep -q '^Comment\[es\]=' "$root/$id.desktop" || fail "the desktop entry lacks a field"
  # The quoted Exec of an odd path reads back as that path (the desktop's own parser).
  local odd="$root/with space/100% \"odd\" \$dir/bin/tolvarin"
  python3 - "$root/$id.desktop" "$odd" <<'PY' || fail "the Exec line does not read back as the program"
import sys
line = next(l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("Exec="))[5:].rstrip("\n")
value = line.replace("\\\\", "\\")  # the string value's escapes
# The Exec rules: words split at blanks; inside double quotes a backslash takes the next character.
words, word, quoted, i = [], None, False, 0
while i < len(value):
    c = value[i]
    if quoted:
        if c == "\\":
            i += 1
            word += value[i]
        elif c == '"':
            quoted = False
        else:
            word += c
    elif c == '"':
        quoted, word = True, word or ""
    elif c == " ":
        if word is not None:
            words.append(word)
        word = None
    else:
        word = (word or "") + c
    i += 1
if word is not None:
    words.append(word)
words = [w.replace("%%", "%") for w in words]
sys.exit(0 if words == [sys.argv[2]] else 1)
PY
  # Texts true on X11, where no window can be hidden from screen sharing.
  grep -qi 'invisible\|незаметн' "$source/packaging/$id.desktop.in" "$source/packaging/$id.metainfo.xml.in" &&
    fail "the desktop entry or metainfo promises an invisible overlay"
  write_metainfo 0.7.18 1700000000 "$root/$id.metainfo.xml"
  # Valid with not even a pedantic remark.
  appstreamcli validate --no-net --pedantic "$root/$id.metainfo.xml" >"$root/appstream.log" 2>&1 ||
    { cat "$root/appstream.log"; fail "appstreamcli refused the metainfo"; }
  grep -q '^[IWE]: ' "$root/appstream.log" && { cat "$root/appstream.log"; fail "appstreamcli has remarks"; }
  grep -q '<release version="0.7.18" date="2023-11-14">' "$root/$id.metainfo.xml" ||
    fail "the metainfo lacks this version's release"
  local element
  for element in '<url type="homepage">https://' '<developer_name>' '<project_license>' '<metadata_license>'; do
    grep -qF "$element" "$root/$id.metainfo.xml" || fail "the metainfo lacks $element"
  done

  # One version: the program and the packaging scripts say CMakeLists.txt's, and the UI package
  # and its lock file write none of their own.
  [ "$("$TOLVARIN_EXE" --version)" = "tolvarin $cmake_version" ] || fail "the program says $("$TOLVARIN_EXE" --version)"
  python3 - "$source/ui/package.json" "$source/ui/package-lock.json" <<'PY' || fail "the UI package writes a version of its own"
import json, sys
package, lock = (json.load(open(path)) for path in sys.argv[1:])
sys.exit(1 if "version" in package or "version" in lock or "version" in lock["packages"][""] else 0)
PY
  [ "$(tolvarin_version)" = "$cmake_version" ] || fail "the scripts read version $(tolvarin_version)"
  # An answer that cannot be written is a failure, with the reason.
  local flag
  for flag in --version --help; do
    if "$TOLVARIN_EXE" "$flag" >/dev/full 2>"$root/full.err"; then fail "tolvarin $flag >/dev/full succeeded"; fi
    grep -q "No space left on device" "$root/full.err" || fail "tolvarin $flag >/dev/full says: $(cat "$root/full.err")"
  done
  # The man page lists every option the program takes.
  local option options
  sed 's/\\-/-/g' "$source/packaging/tolvarin.1" >"$root/man.txt"
  options="$("$TOLVARIN_EXE" --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u)"
  [ -n "$options" ] || fail "--help lists no options"
  for option in $options; do
    grep -A1 '^\.\(TP\|B\|BR\)' "$root/man.txt" | grep -qF -- "$option" || fail "the man page does not list $option"
  done
  grep -qi 'reads no options' "$root/man.txt" && fail "the man page says it reads no options"
  # Every icon size a desktop looks for, each a PNG of its size.
  local size file
  for size in 16 24 32 48 64 128 256 512 128@2; do
    file="$build/icons/hicolor/${size%@2}x${size}/apps/$id.png"
    [ -f "$file" ] || fail "no $size icon ($file)"
    local want="${size%@2}"
    [[ "$size" == *@2 ]] && want=$((want * 2))
    python3 - "$file" "$want" <<'PY' || fail "$file is not a $want px PNG"
import struct, sys
data = open(sys.argv[1], "rb").read(24)
w, h = struct.unpack(">II", data[16:24])
sys.exit(0 if data[:8] == b"\x89PNG\r\n\x1a\n" and w == h == int(sys.argv[2]) else 1)
PY
  done
  [ -f "$build/icons/hicolor/symbolic/apps/$id-symbolic.svg" ] || fail "no symbolic icon"
}

case_deb() {
  need lintian
  need dpkg-deb
  standin_build "$root/build" "$cmake_version"
  bash "$scripts/deb.sh" "$root/build" "$root/dist" >"$root/deb.log" 2>&1 || { cat "$root/deb.log"; fail "deb.sh failed"; }
  local arch deb
  arch="$(dpkg --print-architecture)"
  deb="$root/dist/tolvarin_${cmake_version}_${arch}.deb"
  [ -f "$deb" ] || fail "no $deb"
  dpkg-deb -c "$deb" >"$root/contents"
  local path
  for path in ./opt/tolvarin/bin/tolvarin ./opt/tolvarin/VERSION ./usr/share/applications/$id.desktop \
    ./usr/share/metainfo/$id.metainfo.xml ./usr/share/icons/hicolor/32x32/apps/$id.png \
    ./usr/share/icons/hicolor/128x128@2/apps/$id.png ./usr/share/doc/tolvarin/copyright; do
    grep -q " $path\( \|$\)" "$root/contents" || fail "the package lacks $path"
  done
  grep -q ' ./usr/bin/tolvarin -> /opt/tolvarin/bin/tolvarin$' "$root/contents" || fail "no /usr/bin/tolvarin link"
  grep -q ' root/root ' "$root/contents" && ! grep -qv ' root/root ' "$root/contents" || fail "files not owned by root"
  local depends
  depends="$(dpkg-deb -f "$deb" Depends)"
  local dep
  for dep in libc6 gstreamer1.0-plugins-good gstreamer1.0-libav maim tesseract-ocr-eng tesseract-ocr-rus tesseract-ocr-spa; do
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
  done
  # The libraries the program loads on first use (Tesseract, Leptonica) are not linked, so
  # dpkg-shlibdeps cannot see them: their packages are named all the same.
  local library owner
  [ -s "$build/first-use-libraries.txt" ] || fail "the build lists no libraries loaded on first use"
  while IFS= read -r library; do
    owner="$(dpkg-query -S "$library" | head -n1)"
    dep="${owner%%:*}"
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep (for $library): $depends"
  done <"$build/first-use-libraries.txt"
  # The stand-in program was compiled here, so lintian sees a real ELF with its libraries.
  # lintian fails on errors only; its warnings are shown.
  lintian --tag-display-limit 0 "$deb" >"$root/lintian.log" 2>&1 || { cat "$root/lintian.log"; fail "lintian reports errors"; }
  grep -q '^E: ' "$root/lintian.log" && { cat "$root/lintian.log"; fail "lintian reports errors"; }
  cat "$root/lintian.log"
}

# The build flags of an optimised build (cmake/Hardening.cmake, as CMakeLists.txt includes it) on a
# small program that calls the functions _FORTIFY_SOURCE guards: lintian finds no hardening gap in
# the package made of it.
case_hardening() {
  need lintian
  need cmake
  local project="$root/project"
  mkdir -p "$project"
  {
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(standin C)'
    echo 'set(TOLVARIN_SANITIZE OFF)'
    echo "include(\"$source/cmake/Hardening.cmake\")"
    echo 'add_executable(tolvarin main.c)'
  } >"$project/CMakeLists.txt"
  cat >"$project/main.c" <<'C'
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
  char line[64];
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    snprintf(line, sizeof line, "tolvarin %s", VERSION);
    return puts(line) < 0;
  }
  memcpy(line, argv[0], strlen(argv[0]) < sizeof line ? strlen(argv[0]) + 1 : 1);
  printf("%s stand-in\n", line);
  return 0;
}
C
  cmake -S "$project" -B "$root/build" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=-g -DVERSION=\\\"$cmake_version\\\"" \
    >"$root/cmake.log" 2>&1 || { cat "$root/cmake.log"; fail "cmake failed"; }
  cmake --build "$root/build" >>"$root/cmake.log" 2>&1 || { cat "$root/cmake.log"; fail "the build failed"; }
  build_folder "$root/build"
  mv "$root/build/tolvarin" "$root/build/src/lib/tolvarin"
  bash "$scripts/deb.sh" "$root/build" "$root/dist" >"$root/deb.log" 2>&1 || { cat "$root/deb.log"; fail "deb.sh failed"; }
  lintian --tag-display-limit 0 "$root/dist/"*.deb >"$root/lintian.log" 2>&1 || true
  grep -q 'hardening-' "$root/lintian.log" && { cat "$root/lintian.log"; fail "lintian finds a hardening gap"; }
  return 0
}

# The installed program's top-level windows (they carry its process id).
app_windows() {
  local pid="$1" w
  for w in $(xwininfo -root -children 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
    xprop -id "$w" _NET_WM_PID 2>/dev/null | grep -qx "_NET_WM_PID(CARDINAL) = $pid" || continue
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '= ' || continue
    echo "$w"
  done
}

case_install() {
  [ -n "${DISPLAY:-}" ] || skip "needs an X display (run under scripts/with-services.sh)"
  need xprop
  need xwininfo
  local prefix="$HOME/.local/opt/tolvarin"
  build_folder "$root/real"
  ln -s "$TOLVARIN_EXE" "$root/real/src/lib/tolvarin"
  # A launch-at-login entry written by a copy run from a build folder.
  mkdir -p "$XDG_CONFIG_HOME/autostart"
  printf '[Desktop Entry]\nType=Application\nName=Tolvarin\nExec="/somewhere/build/tolvarin" "--hidden"\nX-GNOME-Autostart-enabled=true\n' \
    >"$XDG_CONFIG_HOME/autostart/$id.desktop"
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_DATA_HOME/icons/hicolor/32x32/apps"
  echo keep >"$XDG_DATA_HOME/icons/hicolor/32x32/apps/other.png"
  local before
  before="$(listing "$HOME/.local")"

  bash "$scripts/install.sh" install "$root/real" "$prefix" >"$root/install.log" 2>&1 ||
    { cat "$root/install.log"; fail "install failed"; }
  [ -x "$prefix/bin/tolvarin" ] && [ "$(cat "$prefix/VERSION")" = "$cmake_version" ] || fail "no installed tree in $prefix"
  local entry="$XDG_DATA_HOME/applications/$id.desktop"
  desktop-file-validate "$entry" || fail "the registered entry is not valid"
  grep -qxF "Exec=\"$prefix/bin/tolvarin\"" "$entry" || fail "the registered entry does not start $prefix/bin/tolvarin"
  local size
  for size in 16 24 32 48 64 128 256 512 128@2; do
    cmp -s "$XDG_DATA_HOME/icons/hicolor/${size%@2}x${size}/apps/$id.png" \
      "$build/icons/hicolor/${size%@2}x${size}/apps/$id.png" || fail "the $size icon is not registered"
  done
  grep -qxF "Exec=\"$prefix/bin/tolvarin\" \"--hidden\"" "$XDG_CONFIG_HOME/autostart/$id.desktop" ||
    fail "launch at login does not start the installed program: $(grep Exec "$XDG_CONFIG_HOME/autostart/$id.desktop")"

  # The installed program starts, reaches ready, and its windows carry the icon and the class the
  # desktop entry names.
  local data="$XDG_DATA_HOME/$id"
  "$prefix/bin/tolvarin" >"$root/app.out" 2>&1 &
  local app=$!
  pids+=("$app")
  ready() { grep -q '\[tolvarin_lib\]\[INFO\] tolvarin ' "$root/app.out" || ! kill -0 "$app" 2>/dev/null; }
  eventually ready
  kill -0 "$app" 2>/dev/null || { cat "$root/app.out"; fail "the installed program ended"; }
  grep -q '\[tolvarin_lib\]\[INFO\] tolvarin ' "$root/app.out" || { cat "$root/app.out"; fail "never ready"; }
  has_windows() { [ -n "$(app_windows "$app")" ]; }
  eventually has_windows || fail "the installed program has no windows"
  local class w count=0
  class="$(sed -n 's/^StartupWMClass=//p' "$entry")"
  for w in $(app_windows "$app"); do
    count=$((count + 1))
    # The icon at every size window lists draw: _NET_WM_ICON holds width, height and pixels of each.
    local sizes
    sizes="$(xprop -notype -id "$w" 32c _NET_WM_ICON | python3 -c '
import sys
text = sys.stdin.read().split("=", 1)[1]
numbers = [int(n) for n in text.replace("\n", " ").split(",") if n.strip()]
sizes, at = [], 0
while at + 2 <= len(numbers):
    w, h = numbers[at], numbers[at + 1]
    sizes.append((w, h))
    at += 2 + w * h
print(" ".join(f"{w}x{h}" for w, h in sorted(sizes)))
')"
    [ "$sizes" = "16x16 32x32 48x48 64x64 128x128" ] || fail "window $w ($(xprop -id "$w" WM_NAME)) has the icons $sizes"
    xprop -id "$w" WM_CLASS | grep -qF ", \"$class\"" || fail "window $w's class is not $class: $(xprop -id "$w" WM_CLASS)"
  done
  # A first start has the overlay and the welcome in the dashboard; the dictation pill is made later
  # by the same window code.
  ((count >= 2)) || fail "expected the overlay and the dashboard, found $count windows"
  # The web engine's caches go where the desktop keeps caches, not into the data folder.
  webview_cache() { [ -d "$XDG_CACHE_HOME/$id/webview" ]; }
  eventually webview_cache || fail "no web engine cache in $XDG_CACHE_HOME/$id/webview"
  [ ! -e "$data/webview-cache" ] || fail "the web engine's cache is in the data folder"

  # An install over the running copy swaps the tree; the copy keeps running and the login entry stays right.
  bash "$scripts/install.sh" install "$root/real" "$prefix" >"$root/install2.log" 2>&1 ||
    { cat "$root/install2.log"; fail "the second install failed"; }
  kill -0 "$app" 2>/dev/null || fail "the running copy ended when the tree was replaced"
  [ -z "$(find "$(dirname "$prefix")" -maxdepth 1 -name '.tolvarin-*' ! -name .tolvarin-install-record)" ] ||
    fail "the install left work folders"
  grep -qxF "Exec=\"$prefix/bin/tolvarin\" \"--hidden\"" "$XDG_CONFIG_HOME/autostart/$id.desktop" ||
    fail "launch at login changed after the tree was replaced"
  # The web engine's helper processes outlive the program for a moment and may still write its
  # web storage in the data folder: the folder is settled once they have gone too.
  local helpers
  helpers="$(descendants "$app")"
  kill "$app"
  wait "$app" 2>/dev/null || true
  helpers_gone() { local p; for p in $helpers; do kill -0 "$p" 2>/dev/null && return 1; done; return 0; }
  eventually helpers_gone || fail "the web engine's processes outlived the program: $helpers"
  [ -d "$data" ] || fail "the program made no data folder"
  local data_before
  data_before="$(listing "$data")"

  bash "$scripts/install.sh" uninstall "$prefix" >"$root/uninstall.log" 2>&1 ||
    { cat "$root/uninstall.log"; fail "uninstall failed"; }
  [ ! -e "$prefix" ] || fail "$prefix is still there"
  [ "$(listing "$data")" = "$data_before" ] || fail "uninstall touched the data folder"
  [ ! -e "$XDG_CONFIG_HOME/autostart/$id.desktop" ] || fail "the login entry for the removed program stayed"
  # Everything else is as before the install: the same files, the other icon kept.
  rm -f "$XDG_CONFIG_HOME/autostart/$id.desktop"
  diff <(echo "$before") <(listing "$HOME/.local" | grep -v " $data") >&2 || fail "uninstall left or removed files"
}

# A loopback HTTPS host serving a folder; prints its port.
serve_https() {
  local dir="$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$root/host.key" -out "$root/host.pem" 2>/dev/null
  python3 - "$root/host.pem" "$root/host.key" "$dir" "$root/host.port" <<'PY' >"$root/host.log" 2>&1 &
import functools, http.server, ssl, sys
cert, key, folder, port_file = sys.argv[1:]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
  pids+=($!)
  port_written() { [ -s "$root/host.port" ]; }
  eventually port_written || { cat "$root/host.log"; fail "the HTTPS host did not start"; }
}

case_update_road() {
  need minisign
  need openssl
  local key="$root/key"
  mkdir -p "$key"
  minisign -G -W -p "$key/release.pub" -s "$key/release.key" >/dev/null
  standin_build "$root/old" 0.7.10
  standin_build "$root/new" 0.7.99
  local prefix="$HOME/.local/opt/tolvarin"
  TOLVARIN_VERSION=0.7.10 bash "$scripts/install.sh" install "$root/old" "$prefix" >"$root/install.log" 2>&1 ||
    { cat "$root/install.log"; fail "install of the old version failed"; }
  mkdir -p "$XDG_CONFIG_HOME/autostart"
  printf '[Desktop Entry]\nType=Application\nName=Tolvarin\nExec="%s/bin/tolvarin" "--hidden"\n' "$prefix" \
    >"$XDG_CONFIG_HOME/autostart/$id.desktop"

  mkdir -p "$root/dist"
  serve_https "$root/dist"
  local port
  port="$(cat "$root/host.port")"
  TOLVARIN_VERSION=0.7.99 MINISIGN_KEY="$key/release.key" RELEASE_URL="https://127.0.0.1:$port/" \
    TOLVARIN_RELEASE_PUBKEY="$key/release.pub" TOLVARIN_RELEASE_FEED="https://127.0.0.1:$port/latest.json" \
    bash "$scripts/release.sh" "$root/new" "$root/dist" >"$root/release.log" 2>&1 ||
    { cat "$root/release.log"; fail "release failed"; }
  # It says which two files to upload, and where.
  grep -qxF "To publish, upload these two files to https://127.0.0.1:$port/:" "$root/release.log" &&
    grep -qxF "  $root/dist/tolvarin-0.7.99-linux-$(uname -m).tar.gz" "$root/release.log" &&
    grep -qxF "  $root/dist/latest.json" "$root/release.log" || { cat "$root/release.log"; fail "no word on what to upload"; }
  local name="tolvarin-0.7.99-linux-$(uname -m)"
  local archive="$root/dist/$name.tar.gz"
  [ -f "$archive" ] && [ -f "$archive.minisig" ] && [ -f "$root/dist/$name.debug" ] && [ -f "$root/dist/latest.json" ] ||
    fail "release wrote $(ls "$root/dist")"
  minisign -V -p "$key/release.pub" -m "$archive" >/dev/null || fail "the signature does not verify"
  sed -n 3p "$archive.minisig" | grep -qx "trusted comment: tolvarin 0.7.99 linux-$(uname -m)" ||
    fail "the trusted comment is $(sed -n 3p "$archive.minisig")"
  python3 - "$root/dist/latest.json" "$archive.minisig" "https://127.0.0.1:$port/$name.tar.gz" "linux-$(uname -m)" <<'PY' ||
import json, sys
feed = json.load(open(sys.argv[1]))
entry = feed["platforms"][sys.argv[4]]
ok = feed["version"] == "0.7.99" and entry["url"] == sys.argv[3] and entry["signature"] == open(sys.argv[2]).read()
sys.exit(0 if ok and "notes" not in feed and len(feed["platforms"]) == 1 else 1)
PY
    fail "latest.json is $(cat "$root/dist/latest.json")"
  # The archive: the installed tree's layout, root-owned, dated by the commit, program stripped.
  TZ=UTC tar -tvzf "$archive" >"$root/entries"
  awk '{ print $2 }' "$root/entries" | grep -qvx '0/0' && fail "entries not owned by 0/0"
  grep -qv ' 2023-11-14 ' "$root/entries" && fail "entries not dated by the commit: $(head -n3 "$root/entries")"
  tar -tzf "$archive" >"$root/names"
  [ "$(head -n2 "$root/names" | tr '\n' ' ')" = "VERSION bin/ " ] || fail "entries not sorted: $(head -n3 "$root/names")"
  mkdir "$root/unpacked"
  tar -xzf "$archive" -C "$root/unpacked"
  file_has_debug() { readelf -S "$1" 2>/dev/null | grep -q '\.debug_info'; }
  file_has_debug "$root/unpacked/bin/tolvarin" && fail "the archived program is not stripped"
  readelf -S "$root/dist/$name.debug" 2>/dev/null | grep -q '\.debug_info' || fail "the .debug file holds no debug information"
  readelf -p .gnu_debuglink "$root/unpacked/bin/tolvarin" | grep -qF "$name.debug" || fail "no debug link"

  # A second run of the same commit gives the same bytes.
  local first
  first="$(sha256sum <"$archive")"
  TOLVARIN_VERSION=0.7.99 bash "$scripts/release.sh" "$root/new" "$root/dist2" >"$root/release2.log" 2>&1 ||
    { cat "$root/release2.log"; fail "the second release failed"; }
  [ "$(sha256sum <"$root/dist2/$name.tar.gz")" = "$first" ] || fail "two releases differ"
  grep -q 'MINISIGN_KEY is not set: no signature and no latest.json' "$root/release2.log" || fail "no word on the missing key"
  [ ! -e "$root/dist2/$name.tar.gz.minisig" ] && [ ! -e "$root/dist2/latest.json" ] || fail "an unsigned run wrote a signature or feed"

  # The bridge, pointed at the host, installs the release over the old tree.
  local data="$root/bridge-data"
  mkdir -p "$data/data" "$data/config"
  XDG_DATA_HOME="$data/data" XDG_CONFIG_HOME="$data/config" "$TOLVARIN_BRIDGE" --port 0 \
    --update-feed "https://127.0.0.1:$port/latest.json" --update-pubkey "$key/release.pub" \
    --update-ca "$root/host.pem" --update-tree "$prefix" >"$root/bridge.out" 2>"$root/bridge.err" &
  local bridge=$!
  pids+=("$bridge")
  listening() { grep -q '^listening on http://127.0.0.1:' "$root/bridge.out"; }
  eventually listening || { cat "$root/bridge.err"; fail "the bridge did not start"; }
  local base
  base="$(sed -n 's/^listening on //p' "$root/bridge.out" | head -n1)"
  local offer
  offer="$(curl -s --max-time 60 -X POST -H 'Content-Type: application/json' -d '{}' "$base/ipc/update_check")"
  [ "$offer" = "{\"version\":\"0.7.99\",\"current\":\"$cmake_version\",\"notes\":null}" ] ||
    fail "update_check answered $offer"
  curl -s --max-time 120 -X POST -H 'Content-Type: application/json' -d '{}' "$base/ipc/update_install" \
    >"$root/install-answer" || true
  bridge_ended() { ! kill -0 "$bridge" 2>/dev/null; }
  eventually bridge_ended || fail "the bridge did not restart after installing: $(cat "$root/install-answer")"
  [ "$(cat "$prefix/VERSION")" = 0.7.99 ] || fail "the tree holds $(cat "$prefix/VERSION"): $(cat "$root/install-answer")"
  [ "$("$prefix/bin/tolvarin")" = "Tolvarin/0.7.99 stand-in" ] || fail "the new tree's program does not start"
  grep -qxF "Exec=\"$prefix/bin/tolvarin\" \"--hidden\"" "$XDG_CONFIG_HOME/autostart/$id.desktop" ||
    fail "launch at login no longer names the installed program"
  [ -z "$(find "$(dirname "$prefix")" -maxdepth 1 -name '.tolvarin*' ! -name .tolvarin-install-record)" ] ||
    fail "the update left work folders"
}

# Release signing refused: a wrong password, an address that is not the feed's, a key the program
# does not trust. Each leaves no signature and no feed.
case_release_refusals() {
  need minisign
  standin_build "$root/build" "$cmake_version"
  # A wrong key password: a clear message, no signature and no feed (not even an older one).
  printf 'right\nright\n' | minisign -G -p "$root/release.pub" -s "$root/release.key" >/dev/null 2>&1
  mkdir -p "$root/dist"
  echo stale >"$root/dist/latest.json"
  local name="tolvarin-$cmake_version-linux-$(uname -m)"
  echo stale >"$root/dist/$name.tar.gz.minisig"
  export TOLVARIN_RELEASE_PUBKEY="$root/release.pub" TOLVARIN_RELEASE_FEED=https://example.invalid/latest.json
  if MINISIGN_KEY="$root/release.key" MINISIGN_PASSWORD=wrong RELEASE_URL=https://example.invalid/ \
    bash "$scripts/release.sh" "$root/build" "$root/dist" >"$root/out" 2>&1; then
    fail "release with a wrong password succeeded"
  fi
  grep -q "the password for $root/release.key is wrong" "$root/out" || fail "unclear: $(cat "$root/out")"
  [ ! -e "$root/dist/$name.tar.gz.minisig" ] && [ ! -e "$root/dist/latest.json" ] || fail "a signature or feed was left"
  # The right password signs.
  MINISIGN_KEY="$root/release.key" MINISIGN_PASSWORD=right RELEASE_URL=https://example.invalid/ \
    bash "$scripts/release.sh" "$root/build" "$root/dist" >"$root/out" 2>&1 || fail "release failed: $(cat "$root/out")"
  minisign -V -p "$root/release.pub" -m "$root/dist/$name.tar.gz" >/dev/null || fail "the signature does not verify"
  # A feed address that is not https is refused before anything is signed.
  MINISIGN_KEY="$root/release.key" MINISIGN_PASSWORD=right RELEASE_URL=http://example.invalid/ \
    bash "$scripts/release.sh" "$root/build" "$root/dist3" >"$root/out" 2>&1 && fail "an http feed address was taken"
  grep -q "RELEASE_URL must be an https:// address" "$root/out" || fail "unclear: $(cat "$root/out")"
  # A key the program does not trust, or a folder the program does not read: nothing is published.
  # That key has no password: each use of one costs seconds of key derivation, which a busy
  # machine multiplies.
  minisign -G -W -p "$root/other.pub" -s "$root/other.key" >/dev/null 2>&1
  rm -rf "$root/dist4"
  MINISIGN_KEY="$root/other.key" RELEASE_URL=https://example.invalid/ \
    bash "$scripts/release.sh" "$root/build" "$root/dist4" >"$root/out" 2>&1 && fail "a release signed with another key was made"
  grep -q "MINISIGN_KEY $root/other.key is not the release key built into the program" "$root/out" || fail "unclear: $(cat "$root/out")"
  [ ! -e "$root/dist4/$name.tar.gz.minisig" ] && [ ! -e "$root/dist4/latest.json" ] || fail "a signature or feed was left"
  MINISIGN_KEY="$root/release.key" MINISIGN_PASSWORD=right RELEASE_URL=https://example.invalid/elsewhere/ \
    bash "$scripts/release.sh" "$root/build" "$root/dist5" >"$root/out" 2>&1 && fail "a release for another folder was made"
  grep -qF "RELEASE_URL must be the folder of the update feed the program reads (https://example.invalid/)" "$root/out" ||
    fail "unclear: $(cat "$root/out")"
  [ ! -e "$root/dist5" ] || fail "a refused release wrote files"
  # Without overrides the channel is the program's own: packaging/release.pub and update-feed.url.
  unset TOLVARIN_RELEASE_PUBKEY TOLVARIN_RELEASE_FEED
  MINISIGN_KEY="$root/release.key" MINISIGN_PASSWORD=right RELEASE_URL=https://example.invalid/ \
    bash "$scripts/release.sh" "$root/build" "$root/dist6" >"$root/out" 2>&1 && fail "the program's folder was not asked for"
  grep -qF "folder of the update feed the program reads ($(sed 's|/[^/]*$|/|' "$source/packaging/update-feed.url"))" "$root/out" ||
    fail "unclear: $(cat "$root/out")"
}

case_bad_input() {
  need minisign
  standin_build "$root/build" "$cmake_version"
  local before
  before="$(listing "$HOME")"
  # PREFIX that cannot be written: under a file, and (for a user other than root) under a read-only folder.
  echo file >"$root/a-file"
  local prefixes=("$root/a-file/tolvarin" "/proc/tolvarin-test/tolvarin")
  if [ "$(id -u)" -ne 0 ]; then
    mkdir "$root/read-only"
    chmod 0555 "$root/read-only"
    prefixes+=("$root/read-only/tolvarin")
  fi
  local prefix
  for prefix in "${prefixes[@]}"; do
    if bash "$scripts/install.sh" install "$root/build" "$prefix" >"$root/out" 2>&1; then
      fail "install into $prefix succeeded"
    fi
    grep -q "nothing was installed" "$root/out" || fail "unclear error for $prefix: $(cat "$root/out")"
    [ ! -e "$prefix" ] || fail "$prefix was made"
  done
  [ "$(listing "$HOME")" = "$before" ] || fail "a failed install left files"
  # A program built as another version than CMakeLists.txt names is not packaged.
  standin_build "$root/other" 0.0.1
  bash "$scripts/install.sh" install "$root/other" "$root/opt/tolvarin" >"$root/out" 2>&1 && fail "a 0.0.1 program was installed as $cmake_version"
  grep -q "was not built as version $cmake_version" "$root/out" || fail "unclear: $(cat "$root/out")"
  [ ! -e "$root/opt" ] || fail "a refused install made folders"
  # A folder that holds something else is never replaced.
  mkdir -p "$root/busy"
  echo mine >"$root/busy/notes.txt"
  bash "$scripts/install.sh" install "$root/build" "$root/busy" >"$root/out" 2>&1 && fail "install over a foreign folder succeeded"
  grep -q "holds something other than Tolvarin" "$root/out" || fail "unclear error: $(cat "$root/out")"
  [ "$(cat "$root/busy/notes.txt")" = mine ] || fail "the foreign folder was changed"
  # Uninstall of a folder without Tolvarin removes nothing and says so.
  bash "$scripts/install.sh" uninstall "$root/busy" >"$root/out" 2>&1 && fail "uninstall of a foreign folder succeeded"
  grep -qxF "tolvarin uninstall: no Tolvarin is installed in $root/busy; nothing was removed" "$root/out" ||
    fail "unclear: $(cat "$root/out")"
  [ "$(cat "$root/busy/notes.txt")" = mine ] || fail "uninstall removed files"
  # A relative PREFIX is refused, by the script and through make (which runs it in the checkout).
  (cd "$root" && bash "$scripts/install.sh" install "$root/build" rel/tolvarin) >"$root/out" 2>&1 && fail "a relative PREFIX was taken"
  grep -qF "PREFIX 'rel/tolvarin' is not an absolute path" "$root/out" && grep -q "nothing was installed" "$root/out" ||
    fail "unclear: $(cat "$root/out")"
  [ ! -e "$root/rel" ] || fail "a relative PREFIX made $root/rel"
  make -s -C "$source" -o dist-build install "DIST_BUILD_DIR=$root/build" PREFIX=rel-prefix/tolvarin >"$root/out" 2>&1 &&
    fail "make install took a relative PREFIX"
  grep -qF "PREFIX 'rel-prefix/tolvarin' is not an absolute path" "$root/out" || fail "unclear: $(cat "$root/out")"
  [ ! -e "$source/rel-prefix" ] || { rm -rf "$source/rel-prefix"; fail "make install put a relative PREFIX in the checkout"; }
  (cd "$root" && bash "$scripts/install.sh" uninstall rel/tolvarin) >"$root/out" 2>&1 && fail "a relative PREFIX was taken"
  grep -q "nothing was removed" "$root/out" || fail "unclear: $(cat "$root/out")"
  # An empty PREFIX says what is missing.
  bash "$scripts/install.sh" install "$root/build" "" >"$root/out" 2>&1 && fail "an empty PREFIX was taken"
  grep -q "PREFIX is empty" "$root/out" || fail "unclear: $(cat "$root/out")"
  bash "$scripts/install.sh" uninstall "" >"$root/out" 2>&1 && fail "an empty PREFIX was taken"
  grep -q "PREFIX is empty" "$root/out" || fail "unclear: $(cat "$root/out")"

  # Scripts outside a git checkout (an export), and in a checkout git refuses to read (another
  # user's): install works, dated now; release says why it cannot date the archive.
  local copy
  for copy in export foreign; do
    mkdir -p "$root/$copy"
    cp -R "$source/scripts" "$source/packaging" "$source/CMakeLists.txt" "$root/$copy/"
    if [ "$copy" = foreign ]; then
      git -C "$root/$copy" init -q && git -C "$root/$copy" add -A &&
        git -C "$root/$copy" -c user.name=t -c user.email=t@example.invalid commit -qm copy || fail "cannot make a checkout"
      chown -R 65534:65534 "$root/$copy"
      [ "$(id -u)" -eq 0 ] || continue  # only root can give a checkout away
    fi
    env -u SOURCE_DATE_EPOCH bash "$root/$copy/scripts/install.sh" install "$root/build" "$root/$copy-opt/tolvarin" \
      >"$root/out" 2>&1 || fail "install from the $copy copy failed: $(cat "$root/out")"
    [ -x "$root/$copy-opt/tolvarin/bin/tolvarin" ] || fail "nothing installed from the $copy copy"
    bash "$root/$copy/scripts/install.sh" uninstall "$root/$copy-opt/tolvarin" >"$root/out" 2>&1 ||
      fail "uninstall from the $copy copy failed: $(cat "$root/out")"
    if env -u SOURCE_DATE_EPOCH bash "$root/$copy/scripts/release.sh" "$root/build" "$root/$copy-dist" >"$root/out" 2>&1; then
      fail "release from the $copy copy dated its archive somehow"
    fi
    grep -q "set SOURCE_DATE_EPOCH to the release's time" "$root/out" || fail "release from the $copy copy says: $(cat "$root/out")"
  done
}

# PREFIX is data from make through every script: each name installs a working tree and menu entry,
# and uninstalls, as the real Makefile recipes pass it (the build step itself is not run again).
case_prefix_names() {
  standin_build "$root/build" "$cmake_version"
  local names=(
    "with space"
    "it's \"quoted\""
    '$HOME and $(HOME)'
    'back`id`tick'
    'apps [old]'
    'back\slash'
    '100% done'
    'Программы ñ'
    '*star?'
    '$(shell touch made-by-make)'
  )
  local name prefix entry
  for name in "${names[@]}"; do
    prefix="$root/$name/tolvarin"
    make -s -C "$source" -o dist-build install "DIST_BUILD_DIR=$root/build" "PREFIX=$prefix" >"$root/out" 2>&1 ||
      fail "make install into '$prefix' failed: $(cat "$root/out")"
    [ -x "$prefix/bin/tolvarin" ] && [ "$(stat -c %a "$prefix/bin/tolvarin")" = 755 ] ||
      fail "'$prefix/bin/tolvarin' is not a 0755 program"
    [ "$(stat -c %a "$prefix/VERSION")" = 644 ] || fail "'$prefix/VERSION' is not 0644"
    [ "$("$prefix/bin/tolvarin" --version)" = "tolvarin $cmake_version" ] || fail "the program in '$prefix' does not run"
    entry="$XDG_DATA_HOME/applications/$id.desktop"
    desktop-file-validate "$entry" || fail "the entry for '$prefix' is not valid"
    # The menu entry starts that program (the desktop's own reading of Exec).
    python3 - "$entry" "$prefix/bin/tolvarin" <<'PY' || fail "the entry for '$prefix' does not start it: $(grep ^Exec= "$entry")"
import sys
line = next(l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("Exec="))[5:].rstrip("\n")
value = line.replace("\\\\", "\\")
# One quoted word: inside the quotes a backslash takes the next character.
assert value.startswith('"') and value.endswith('"'), value
word, i = "", 1
while i < len(value) - 1:
    if value[i] == "\\":
        i += 1
    word += value[i]
    i += 1
sys.exit(0 if word.replace("%%", "%") == sys.argv[2] else 1)
PY
    grep -qF "Installed Tolvarin $cmake_version in $prefix" "$root/out" || fail "unclear: $(cat "$root/out")"
    [ -z "$(find "$root" -maxdepth 1 -name 'uid=*')" ] || fail "a backtick in PREFIX ran a command"
    [ ! -e "$source/made-by-make" ] || { rm -f "$source/made-by-make"; fail "make ran a command in PREFIX"; }
    make -s -C "$source" uninstall "PREFIX=$prefix" >"$root/out" 2>&1 || fail "make uninstall of '$prefix' failed: $(cat "$root/out")"
    [ ! -e "$prefix" ] && [ ! -e "$entry" ] || fail "'$prefix' or its entry is still there"
  done
  # PREFIX from the environment is taken as written too.
  prefix="$root/env \$HOME/tolvarin"
  PREFIX="$prefix" make -s -C "$source" -o dist-build install "DIST_BUILD_DIR=$root/build" >"$root/out" 2>&1 ||
    fail "make install with PREFIX from the environment failed: $(cat "$root/out")"
  [ -x "$prefix/bin/tolvarin" ] || fail "not installed in '$prefix'"
  # An empty PREFIX on make's command line says what is missing.
  make -s -C "$source" -o dist-build install "DIST_BUILD_DIR=$root/build" PREFIX= >"$root/out" 2>&1 && fail "an empty PREFIX was taken"
  grep -q "PREFIX is empty" "$root/out" || fail "unclear: $(cat "$root/out")"

  # Without PREFIX the default is under HOME taken as written, and the uninstall leaves the home
  # as it was (no empty ~/.local/share or ~/.local/opt).
  local home
  for name in 'd$x' 'd$(shell touch made-by-make)' 'd`id`' 'd$(HOME)'; do
    home="$root/homes/$name/h"
    mkdir -p "$home"
    env -u XDG_DATA_HOME HOME="$home" make -s -C "$source" -o dist-build install "DIST_BUILD_DIR=$root/build" >"$root/out" 2>&1 ||
      fail "make install with HOME '$home' failed: $(cat "$root/out")"
    [ ! -e "$source/made-by-make" ] || { rm -f "$source/made-by-make"; fail "make ran a command in HOME"; }
    [ -x "$home/.local/opt/tolvarin/bin/tolvarin" ] || fail "not installed under HOME '$home': $(cat "$root/out")"
    grep -qxF "Exec=$(bash -c 'source "$1" && desktop_exec_word "$2"' _ "$scripts/packaging.sh" "$home/.local/opt/tolvarin/bin/tolvarin")" \
      "$home/.local/share/applications/$id.desktop" ||
      fail "the menu entry under HOME '$home' does not start its copy"
    env -u XDG_DATA_HOME HOME="$home" make -s -C "$source" uninstall >"$root/out" 2>&1 ||
      fail "make uninstall with HOME '$home' failed: $(cat "$root/out")"
    [ -z "$(ls -A "$home")" ] || fail "the uninstall under HOME '$home' left $(find "$home" -mindepth 1)"
  done
  [ -z "$(find "$root" -maxdepth 1 -name 'uid=*')" ] || fail "a backtick in HOME ran a command"
}

# Shims in $root/shims for the given tools: each kills the whole run (its process group) once it
# did its work, when its arguments match the pattern KILL_AFTER_<tool>.
kill_shims() {
  local tool
  mkdir -p "$root/shims"
  for tool in "$@"; do
    printf '#!/usr/bin/env bash\n%q "$@"\nstatus=$?\n[[ -z "${KILL_AFTER_%s:-}" || " $* " != $KILL_AFTER_%s ]] || kill -KILL 0\nexit $status\n' \
      "$(command -v "$tool")" "$tool" "$tool" >"$root/shims/$tool"
    chmod 0755 "$root/shims/$tool"
  done
}

# Installs and uninstalls stopped at each step (the tree swap before, between and after its
# renames; the installer itself, as a kill -9 of make): the message says what is true, PREFIX holds
# one whole tree, and what lies beside it is only what that stop leaves, which the next install or
# uninstall removes.
case_interrupted() {
  need strace
  standin_build "$root/old" 0.7.10
  standin_build "$root/new" 0.7.11
  # The new build's swap runs under strace, which kills it where STOP_SWAP says; "installer" kills
  # the whole install (its process group) as the swap starts.
  local swap="$root/new/src/updater/tolvarin-swap-tree"
  rm "$swap"
  printf '#!/usr/bin/env bash\n[ "${STOP_SWAP:-}" != installer ] || kill -KILL 0\nexec strace -f -qq -o /dev/null $STOP_SWAP %q "$@"\n' \
    "$build/src/updater/tolvarin-swap-tree" >"$swap"
  chmod 0755 "$swap"
  kill_shims strip mv
  local no_exchange="-e inject=renameat2:error=EINVAL" unlinks="unlink,unlinkat,rmdir"
  local kept="; the installed one was kept" early="the tree swap ended early (tolvarin-swap-tree was stopped by SIGKILL)"
  # what | the run | how it is stopped | its status | what it says | the tree after | left beside | the next run
  local cases=(
    "exchange, before it|install|STOP_SWAP=-e inject=renameat2:signal=KILL:when=1|1|cannot put the new tree in place (tolvarin-swap-tree was stopped by SIGKILL)$kept|0.7.10||uninstall"
    "exchange, after it|install|STOP_SWAP=-e inject=$unlinks:signal=KILL:when=1|0|$early, after the new tree was in place|0.7.11||uninstall"
    "exchange, removing the old tree|install|STOP_SWAP=-e inject=$unlinks:signal=KILL:when=4|0|$early, after the new tree was in place|0.7.11||install"
    "renames, before the first|install|STOP_SWAP=$no_exchange -e inject=rename:signal=KILL:when=1|1|cannot put the new tree in place (tolvarin-swap-tree was stopped by SIGKILL)$kept|0.7.10||install"
    "renames, between them|install|STOP_SWAP=$no_exchange -e inject=rename:signal=KILL:when=2|1|Put back the Tolvarin tree an interrupted install had moved aside|0.7.10||uninstall"
    "renames, after both|install|STOP_SWAP=$no_exchange -e inject=$unlinks:signal=KILL:when=1|0|$early, after the new tree was in place|0.7.11||uninstall"
    "installer, as the swap starts|install|STOP_SWAP=installer|137||0.7.10|.tolvarin-new.|install"
    "installer, while staging|install|KILL_AFTER_strip=*/.tolvarin-new.*|137||0.7.10|.tolvarin-new.|uninstall"
    "uninstall, once the tree went|uninstall|KILL_AFTER_mv=*/.tolvarin-removed.*|137||-|.tolvarin-removed.|uninstall"
  )
  local prefix="$root/opt/tolvarin" entry="$XDG_DATA_HOME/applications/$id.desktop"
  local icon="$XDG_DATA_HOME/icons/hicolor/32x32/apps/$id.png"
  local c what run stop status says tree left next got build_dir beside
  for c in "${cases[@]}"; do
    IFS='|' read -r what run stop status says tree left next <<<"$c"
    TOLVARIN_VERSION=0.7.10 bash "$scripts/install.sh" install "$root/old" "$prefix" >"$root/out" 2>&1 ||
      fail "$what: install of 0.7.10 failed: $(cat "$root/out")"
    rm "$icon"  # a finished registration writes it again
    got=0
    # In its own process group, which a stop of the installer kills whole.
    if [ "$run" = install ]; then
      { env PATH="$root/shims:$PATH" "$stop" TOLVARIN_VERSION=0.7.11 \
        setsid -w bash "$scripts/install.sh" install "$root/new" "$prefix" >"$root/out" 2>&1; } 2>/dev/null || got=$?
    else
      { env PATH="$root/shims:$PATH" "$stop" setsid -w bash "$scripts/install.sh" uninstall "$prefix" >"$root/out" 2>&1; } 2>/dev/null ||
        got=$?
    fi
    [ "$got" = "$status" ] || fail "$what: the stopped $run ended with $got, not $status: $(cat "$root/out")"
    [ -z "$says" ] || grep -qF -- "$says" "$root/out" || fail "$what: it does not say '$says': $(cat "$root/out")"
    case "$status" in
      0)
        grep -qxF "Installed Tolvarin 0.7.11 in $prefix" "$root/out" && [ -f "$icon" ] &&
          grep -qxF "Exec=\"$prefix/bin/tolvarin\"" "$entry" || fail "$what: the install was not finished: $(cat "$root/out")"
        ;;
      1) grep -qF -- "$kept" "$root/out" || fail "$what: unclear: $(cat "$root/out")" ;;
    esac
    if [ "$tree" = - ]; then
      [ ! -e "$prefix" ] || fail "$what: $prefix is still there"
    else
      [ "$(cat "$prefix/VERSION" 2>&1)" = "$tree" ] && [ -x "$prefix/bin/tolvarin" ] ||
        fail "$what: the tree is $(cat "$prefix/VERSION" 2>&1), not a whole $tree"
    fi
    beside="$(cd "$root/opt" && find . -mindepth 1 -maxdepth 1 ! -name tolvarin ! -name .tolvarin-install-record | sed 's|^\./||')"
    if [ -z "$left" ]; then
      [ -z "$beside" ] || fail "$what: left $beside beside the tree"
    else
      [[ "$beside" =~ ^"$left"[A-Za-z0-9]{6}$ ]] || fail "$what: left '$beside' beside the tree, not one $left"
    fi
    # The next run removes what the stop left; an uninstall after it leaves nothing at all (the
    # folder above PREFIX was made by the first install).
    if [ "$next" = install ]; then
      TOLVARIN_VERSION=0.7.11 bash "$scripts/install.sh" install "$root/new" "$prefix" >"$root/out" 2>&1 ||
        fail "$what: the next install failed: $(cat "$root/out")"
      [ "$(cat "$prefix/VERSION")" = 0.7.11 ] || fail "$what: the next install put $(cat "$prefix/VERSION") in place"
      [ -z "$(cd "$root/opt" && find . -mindepth 1 -maxdepth 1 ! -name tolvarin ! -name .tolvarin-install-record)" ] ||
        fail "$what: the next install left $(ls -A "$root/opt")"
      [ -z "$left" ] || grep -q "interrupted" "$root/out" || fail "$what: the next install says nothing of what it put right: $(cat "$root/out")"
    fi
    bash "$scripts/install.sh" uninstall "$prefix" >"$root/out" 2>&1 || fail "$what: the next uninstall failed: $(cat "$root/out")"
    [ -z "$left" ] || [ "$next" != uninstall ] || grep -q "interrupted" "$root/out" ||
      fail "$what: the next uninstall says nothing of what it put right: $(cat "$root/out")"
    [ ! -e "$root/opt" ] || fail "$what: left $(ls -A "$root/opt") after the uninstall"
    [ ! -e "$entry" ] || fail "$what: the menu entry stayed"
  done
}

# A home with no data folder yet: installs make ~/.local/share and the desktop folders in it.
bare_home() {
  rmdir "$XDG_DATA_HOME" "$HOME/.local"
}

# The menu entry starts PREFIX's program, and every icon of the build is registered.
registered() {
  local prefix="$1" icon
  grep -qxF "Exec=\"$prefix/bin/tolvarin\"" "$XDG_DATA_HOME/applications/$id.desktop" || return 1
  while IFS= read -r icon; do
    cmp -s "$build/icons/hicolor/$icon" "$XDG_DATA_HOME/icons/hicolor/$icon" || return 1
  done < <(cd "$build/icons/hicolor" && find . -type f | sed 's|^\./||')
}

# Uninstalls and first installs stopped outright (a kill -9 of the whole run once a tool did its
# work): the next runs finish the job, say what is true, and after the last uninstall the home and
# the folders above PREFIX hold exactly what they held before the first install.
case_stopped_runs() {
  standin_build "$root/build" "$cmake_version"
  kill_shims strip mv rm rmdir
  bare_home
  local prefix="$root/x/a b/tolvarin" entry="$XDG_DATA_HOME/applications/$id.desktop" before
  before="$(listing "$HOME" "$root/x")"
  local left="Removed what an interrupted install or uninstall left in $root/x/a b (1 work folder)"
  local finished="Removed what an interrupted install or uninstall left; no Tolvarin is installed in $prefix"
  # what | installed first | the stopped run | stopped after (tool=pattern) | the next runs | the first says
  local cases=(
    "uninstall, once the menu entry went|yes|uninstall|rm=* $entry *|uninstall|$left"
    "uninstall, once an icon went|yes|uninstall|rm=*/icons/hicolor/32x32/apps/*|uninstall|$finished"
    "uninstall, once the tree's work folder went|yes|uninstall|rm=*/.tolvarin-removed.*|uninstall|$finished"
    "uninstall, once the menu folder went|yes|uninstall|rmdir=* $XDG_DATA_HOME/applications *|install uninstall|Installed Tolvarin"
    "first install, while staging|no|install|strip=*/.tolvarin-new.*|uninstall|$left"
    "first install, while staging, then an install|no|install|strip=*/.tolvarin-new.*|install uninstall|$left"
    "first install, once the tree was in place|no|install|mv=*/.tolvarin-new.*|uninstall|Removed Tolvarin from $prefix"
    "first install, once the icons were written|no|install|mv=*/symbolic/apps/*|install uninstall|Installed Tolvarin"
  )
  local c what first run stop next says got step
  for c in "${cases[@]}"; do
    IFS='|' read -r what first run stop next says <<<"$c"
    if [ "$first" = yes ]; then
      bash "$scripts/install.sh" install "$root/build" "$prefix" >"$root/out" 2>&1 || fail "$what: install failed: $(cat "$root/out")"
    fi
    got=0
    if [ "$run" = install ]; then
      { env PATH="$root/shims:$PATH" "KILL_AFTER_$stop" setsid -w bash "$scripts/install.sh" install "$root/build" "$prefix" \
        >"$root/out" 2>&1; } 2>/dev/null || got=$?
    else
      { env PATH="$root/shims:$PATH" "KILL_AFTER_$stop" setsid -w bash "$scripts/install.sh" uninstall "$prefix" >"$root/out" 2>&1; } \
        2>/dev/null || got=$?
    fi
    [ "$got" = 137 ] || fail "$what: the $run was not stopped ($got): $(cat "$root/out")"
    for step in $next; do
      if [ "$step" = install ]; then
        bash "$scripts/install.sh" install "$root/build" "$prefix" >"$root/out" 2>&1 ||
          fail "$what: the next install failed: $(cat "$root/out")"
        registered "$prefix" || fail "$what: the next install did not register the copy"
      else
        bash "$scripts/install.sh" uninstall "$prefix" >"$root/out" 2>&1 || fail "$what: the next uninstall failed: $(cat "$root/out")"
      fi
      [ -z "$says" ] || grep -qF -- "$says" "$root/out" || fail "$what: the next $step does not say '$says': $(cat "$root/out")"
      says=""
      grep -q "nothing was removed" "$root/out" && fail "$what: the next $step says nothing was removed: $(cat "$root/out")"
    done
    [ ! -e "$entry" ] || fail "$what: the menu entry stayed"
    diff <(echo "$before") <(listing "$HOME" "$root/x") >&2 || fail "$what: the last uninstall left or removed files"
  done
}

# Two copies in two PREFIXes register one menu entry: the second install says it takes it over, an
# uninstall of the copy holding it gives it back to the other, and after both uninstalls, in either
# order, nothing of either is left.
case_two_copies() {
  standin_build "$root/build" "$cmake_version"
  bare_home
  local a="$root/a/tolvarin" b="$root/b b/c/tolvarin" entry="$XDG_DATA_HOME/applications/$id.desktop" before
  before="$(listing "$HOME" "$root/a" "$root/b b")"
  # uninstalled first | the menu entry then starts | that uninstall says | then uninstalled
  local orders=(
    "$b|$a|The menu entry and icons start the copy in $a again|$a"
    "$a|$b|The desktop entry $entry belongs to the copy in $b; it was left in place|$b"
  )
  local o first holder says last p
  for o in "${orders[@]}"; do
    IFS='|' read -r first holder says last <<<"$o"
    for p in "$a" "$b"; do
      bash "$scripts/install.sh" install "$root/build" "$p" >"$root/out" 2>&1 || fail "install into $p failed: $(cat "$root/out")"
    done
    grep -qxF "The menu entry and icons started the copy in $a; they now start this one, and go back to that copy when this one is uninstalled" \
      "$root/out" || fail "the second install does not say it takes over the menu entry: $(cat "$root/out")"
    registered "$b" || fail "the second copy is not registered"
    bash "$scripts/install.sh" uninstall "$first" >"$root/out" 2>&1 || fail "uninstall of $first failed: $(cat "$root/out")"
    grep -qxF -- "$says" "$root/out" || fail "uninstall of $first does not say '$says': $(cat "$root/out")"
    [ ! -e "$first" ] && [ -x "$holder/bin/tolvarin" ] || fail "uninstall of $first removed the wrong tree"
    registered "$holder" || fail "after uninstalling $first, the menu entry and icons do not start $holder"
    bash "$scripts/install.sh" uninstall "$last" >"$root/out" 2>&1 || fail "uninstall of $last failed: $(cat "$root/out")"
    grep -qxF "Removed the desktop entry and the icons" "$root/out" || fail "unclear: $(cat "$root/out")"
    diff <(echo "$before") <(listing "$HOME" "$root/a" "$root/b b") >&2 || fail "uninstalling $first then $last left or removed files"
  done
}

# Out of space or inodes: the room is counted before anything is written, the message says what
# is needed, and the installed tree stays whole. On a small file system of its own (a tmpfs in a
# mount namespace of this test's, so it goes when the test ends however it ends).
case_out_of_space() {
  if [ -z "${TOLVARIN_TEST_OWN_MOUNTS:-}" ]; then
    need unshare
    local as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
    TOLVARIN_TEST_OWN_MOUNTS=1 unshare "${as_root[@]}" --mount --propagation private bash "$0" out_of_space || exit $?
    return 0
  fi
  standin_build "$root/old" 0.7.10
  standin_build "$root/new" 0.7.11
  local small="$root/small" mib=$((1 << 20))
  mkdir "$small"
  mount -t tmpfs -o size=100m,nr_inodes=1000 tolvarin-test "$small" || fail "cannot mount a tmpfs"
  local prefix="$small/opt/tolvarin"
  TOLVARIN_VERSION=0.7.10 bash "$scripts/install.sh" install "$root/old" "$prefix" >"$root/out" 2>&1 ||
    fail "install of 0.7.10 failed: $(cat "$root/out")"
  # 40 MiB left: the tree fits, but not with the 64 MiB an update needs to spare.
  local free
  free=$(($(stat -f -c '%a * %S' "$small")))
  fallocate -l $((free - 40 * mib)) "$small/filler"
  local before
  before="$(listing "$small" "$HOME")"
  local deeper="$small/new/deeper/tolvarin" p
  for p in "$prefix" "$deeper"; do
    TOLVARIN_VERSION=0.7.11 bash "$scripts/install.sh" install "$root/new" "$p" >"$root/out" 2>&1 &&
      fail "an install into $p with 40 MiB free succeeded"
    grep -qE "not enough free space for the new tree \([0-9]+ MiB needed, 40 MiB free in $small(/opt)?\); nothing was installed" "$root/out" ||
      fail "unclear: $(cat "$root/out")"
  done
  [ "$(listing "$small" "$HOME")" = "$before" ] || fail "a refused install changed files"
  [ "$(cat "$prefix/VERSION")" = 0.7.10 ] || fail "the installed tree changed"
  rm "$small/filler"
  # Three inodes left.
  mkdir "$small/many"
  local n
  n=$(($(stat -f -c %d "$small") - 3))
  (cd "$small/many" && seq "$n" | xargs touch)
  before="$(listing "$small" "$HOME")"
  TOLVARIN_VERSION=0.7.11 bash "$scripts/install.sh" install "$root/new" "$prefix" >"$root/out" 2>&1 &&
    fail "an install with 3 inodes free succeeded"
  grep -qE "not enough free inodes for the new tree \([0-9]+ files and folders, 3 inodes free in $small/opt\); nothing was installed" "$root/out" ||
    fail "unclear: $(cat "$root/out")"
  [ "$(listing "$small" "$HOME")" = "$before" ] || fail "a refused install changed files"
  # With the room back it installs.
  rm -r "$small/many"
  TOLVARIN_VERSION=0.7.11 bash "$scripts/install.sh" install "$root/new" "$prefix" >"$root/out" 2>&1 ||
    fail "the install with room failed: $(cat "$root/out")"
  [ "$(cat "$prefix/VERSION")" = 0.7.11 ] || fail "the install with room put $(cat "$prefix/VERSION") in place"

  # Exactly the inodes the install counts: it fits and registers whole; one fewer: refused with
  # nothing changed. The menu folders are on the same file system, at first not even the data folder.
  export XDG_DATA_HOME="$small/home/.local/share"
  leave_inodes() {
    rm -rf "$small/many"
    mkdir "$small/many"
    local n=$(($(stat -f -c %d "$small") - $1))
    ((n >= 0)) || fail "fewer than $1 inodes free"
    (cd "$small/many" && seq "$n" | xargs -r touch)
    [ "$(stat -f -c %d "$small")" = "$1" ] || fail "$(stat -f -c %d "$small") inodes free, not $1"
  }
  local exact="$small/exact/tolvarin" row need
  for row in "a first install" "an install over it"; do
    leave_inodes 1
    TOLVARIN_VERSION=0.7.11 bash "$scripts/install.sh" install "$root/new" "$exact" >"$root/out" 2>&1 &&
      fail "$row with 1 inode free succeeded"
    need="$(sed -n 's/.*not enough free inodes for the new tree and its menu entry (\([0-9]*\) files and folders, 1 inodes* free in .*/\1/p' "$root/out")"
    [ -n "$need" ] || fail "$row: unclear: $(cat "$root/out")"
    leave_inodes $((need - 1))
    before="$(listing "$small" "$HOME")"
    TOLVARIN_VERSION=0.7.11 bash "$scripts/install.sh" install "$root/new" "$exact" >"$root/out" 2>&1 &&
      fail "$row with one inode fewer than the $need it counts succeeded"
    grep -qF "($need files and folders, $((need - 1)) inodes free in " "$root/out" || fail "$row: unclear: $(cat "$root/out")"
    [ "$(listing "$small" "$HOME")" = "$before" ] || fail "$row: a refused install changed files"
    leave_inodes "$need"
    TOLVARIN_VERSION=0.7.11 bash "$scripts/install.sh" install "$root/new" "$exact" >"$root/out" 2>&1 ||
      fail "$row with the $need inodes it counts failed: $(cat "$root/out")"
    registered "$exact" || fail "$row with the $need inodes it counts did not register whole"
  done
  rm -r "$small/many"
}

# Uninstall checks first, then removes: a read-only parent leaves everything as it was; an
# uninstall also removes the desktop folders the install made.
case_uninstall_checks() {
  standin_build "$root/build" "$cmake_version"
  [ ! -e "$XDG_DATA_HOME/applications" ] && [ ! -e "$XDG_DATA_HOME/icons" ] || fail "the test's desktop is not empty"
  local prefix="$root/opt/tolvarin"
  bash "$scripts/install.sh" install "$root/build" "$prefix" >"$root/out" 2>&1 || fail "install failed: $(cat "$root/out")"
  local before
  before="$(listing "$HOME" "$root/opt")"
  # Root is stopped by the immutable attribute, anyone else by permissions.
  if [ "$(id -u)" -eq 0 ]; then
    chattr +i "$root/opt" 2>/dev/null || skip "chattr +i is not supported here"
  else
    chmod 0555 "$root/opt"
  fi
  if bash "$scripts/install.sh" uninstall "$prefix" >"$root/out" 2>&1; then
    fail "uninstall under a read-only folder succeeded"
  fi
  if [ "$(id -u)" -eq 0 ]; then chattr -i "$root/opt"; else chmod 0755 "$root/opt"; fi
  grep -q "cannot remove $prefix: $root/opt is not writable; nothing was removed" "$root/out" || fail "unclear: $(cat "$root/out")"
  [ "$(listing "$HOME" "$root/opt")" = "$before" ] || fail "the refused uninstall removed something"

  bash "$scripts/install.sh" uninstall "$prefix" >"$root/out" 2>&1 || fail "uninstall failed: $(cat "$root/out")"
  [ ! -e "$XDG_DATA_HOME/applications" ] && [ ! -e "$XDG_DATA_HOME/icons" ] ||
    fail "uninstall left the desktop folders the install made: $(find "$XDG_DATA_HOME")"

  # The folders above PREFIX that an install made go with it, after any number of installs; those
  # that were there stay; a refused install removes those it made.
  mkdir -p "$root/y"
  bash "$scripts/install.sh" install "$root/build" "$root/y/a b/tolvarin" >"$root/out" 2>&1 || fail "install failed: $(cat "$root/out")"
  bash "$scripts/install.sh" uninstall "$root/y/a b/tolvarin" >"$root/out" 2>&1 || fail "uninstall failed: $(cat "$root/out")"
  [ -d "$root/y" ] && [ ! -e "$root/y/a b" ] || fail "uninstall left '$root/y/a b' or removed $root/y"
  local made="$root/x/a b/tolvarin" run
  for run in 1 2; do
    bash "$scripts/install.sh" install "$root/build" "$made" >"$root/out" 2>&1 || fail "install into '$made' failed: $(cat "$root/out")"
  done
  bash "$scripts/install.sh" uninstall "$made" >"$root/out" 2>&1 || fail "uninstall of '$made' failed: $(cat "$root/out")"
  [ ! -e "$root/x" ] || fail "uninstall left $(find "$root/x")"
  echo file >"$root/a-file"
  XDG_DATA_HOME="$root/a-file/share" bash "$scripts/install.sh" install "$root/build" "$root/z/a b/tolvarin" >"$root/out" 2>&1 &&
    fail "an install whose menu folder cannot be made succeeded"
  grep -q "nothing was installed" "$root/out" || fail "unclear: $(cat "$root/out")"
  [ ! -e "$root/z" ] || fail "a refused install left $(find "$root/z")"

  # Folders that were there before stay, even empty.
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_DATA_HOME/icons/hicolor"
  bash "$scripts/install.sh" install "$root/build" "$prefix" >/dev/null 2>&1 || fail "install failed"
  bash "$scripts/install.sh" install "$root/build" "$prefix" >/dev/null 2>&1 || fail "the second install failed"
  bash "$scripts/install.sh" uninstall "$prefix" >/dev/null 2>&1 || fail "uninstall failed"
  [ -d "$XDG_DATA_HOME/applications" ] && [ -d "$XDG_DATA_HOME/icons/hicolor" ] || fail "uninstall removed folders it did not make"
}

case "${1:-}" in
  validate | deb | hardening | install | update_road | bad_input | release_refusals | prefix_names | interrupted | \
    stopped_runs | two_copies | out_of_space | uninstall_checks) "case_$1" ;;
  *)
    echo "usage: $0 validate|deb|hardening|install|update_road|bad_input|release_refusals|prefix_names|interrupted|stopped_runs|two_copies|out_of_space|uninstall_checks" >&2
    exit 2
    ;;
esac
echo "PASS: $1"
