#!/usr/bin/env bash
# Tests of scripts/install.sh, release.sh and deb.sh with real tools and real files.
#   packaging_test.sh CASE      (validate, deb, install, update_road, bad_input)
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
need() { command -v "$1" >/dev/null || fail "$1 is not installed (bash scripts/deps.sh)"; }

# A private desktop for the scripts: HOME and XDG folders inside this test's folder.
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
# Releases of the test are dated by a fixed commit time.
export SOURCE_DATE_EPOCH=1700000000

# A build folder whose program is a small real executable with debug information that answers
# --version as the real one does ("tolvarin <version>"); the icons are
# the test build's renderings.
standin_build() {
  local dir="$1" version="$2"
  mkdir -p "$dir/src/lib"
  ln -s "$build/icons" "$dir/icons"
  printf '#include <stdio.h>\n#include <string.h>\nint main(int argc, char** argv) {\n  if (argc > 1 && strcmp(argv[1], "--version") == 0) return puts("tolvarin %s") < 0;\n  puts("Tolvarin/%s stand-in");\n  return 0;\n}\n' "$version" "$version" >"$dir/main.c"
  cc -g -O1 -o "$dir/src/lib/tolvarin" "$dir/main.c"
}

# Every file and folder under the given roots, with sizes of files, for before/after comparisons.
listing() { find "$@" -printf '%y %p %s\n' 2>/dev/null | LC_ALL=C sort; }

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
    "X-GNOME-SingleWindow=true" "Comment=Invisible AI overlay for meetings, interviews and everyday work"; do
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
  write_metainfo 0.7.18 1700000000 "$root/$id.metainfo.xml"
  appstreamcli validate --no-net "$root/$id.metainfo.xml" || fail "appstreamcli refused the metainfo"
  grep -q '<release version="0.7.18" date="2023-11-14"/>' "$root/$id.metainfo.xml" ||
    fail "the metainfo lacks this version's release"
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
  standin_build "$root/build" 0.7.18
  bash "$scripts/deb.sh" "$root/build" "$root/dist" >"$root/deb.log" 2>&1 || { cat "$root/deb.log"; fail "deb.sh failed"; }
  local arch deb
  arch="$(dpkg --print-architecture)"
  deb="$root/dist/tolvarin_0.7.18_${arch}.deb"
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
  # The stand-in program was compiled here, so lintian sees a real ELF with its libraries.
  # lintian fails on errors only; its warnings are shown.
  lintian --tag-display-limit 0 "$deb" >"$root/lintian.log" 2>&1 || { cat "$root/lintian.log"; fail "lintian reports errors"; }
  grep -q '^E: ' "$root/lintian.log" && { cat "$root/lintian.log"; fail "lintian reports errors"; }
  cat "$root/lintian.log"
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
  mkdir -p "$root/real/src/lib"
  ln -s "$TOLVARIN_EXE" "$root/real/src/lib/tolvarin"
  ln -s "$build/icons" "$root/real/icons"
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
  [ -x "$prefix/bin/tolvarin" ] && [ "$(cat "$prefix/VERSION")" = 0.7.18 ] || fail "no installed tree in $prefix"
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
    # xprop draws an icon as "Icon (32 x 32):" and its pixels, or lists the numbers "32, 32, …".
    xprop -id "$w" _NET_WM_ICON | head -c 200 | grep -qE '^_NET_WM_ICON\(CARDINAL\) = (32, 32, |.*Icon \(32 x 32\))' ||
      fail "window $w ($(xprop -id "$w" WM_NAME)) has no 32x32 icon"
    xprop -id "$w" WM_CLASS | grep -qF ", \"$class\"" || fail "window $w's class is not $class: $(xprop -id "$w" WM_CLASS)"
  done
  # A first start has the overlay and the welcome in the dashboard; the dictation pill is made later
  # by the same window code.
  ((count >= 2)) || fail "expected the overlay and the dashboard, found $count windows"

  # An install over the running copy swaps the tree; the copy keeps running and the login entry stays right.
  bash "$scripts/install.sh" install "$root/real" "$prefix" >"$root/install2.log" 2>&1 ||
    { cat "$root/install2.log"; fail "the second install failed"; }
  kill -0 "$app" 2>/dev/null || fail "the running copy ended when the tree was replaced"
  [ -z "$(find "$(dirname "$prefix")" -maxdepth 1 -name '.tolvarin-*')" ] || fail "the install left work folders"
  grep -qxF "Exec=\"$prefix/bin/tolvarin\" \"--hidden\"" "$XDG_CONFIG_HOME/autostart/$id.desktop" ||
    fail "launch at login changed after the tree was replaced"
  kill "$app"
  wait "$app" 2>/dev/null || true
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
    bash "$scripts/release.sh" "$root/new" "$root/dist" >"$root/release.log" 2>&1 ||
    { cat "$root/release.log"; fail "release failed"; }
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
  [ "$offer" = '{"version":"0.7.99","current":"0.7.18","notes":null}' ] || fail "update_check answered $offer"
  curl -s --max-time 120 -X POST -H 'Content-Type: application/json' -d '{}' "$base/ipc/update_install" \
    >"$root/install-answer" || true
  bridge_ended() { ! kill -0 "$bridge" 2>/dev/null; }
  eventually bridge_ended || fail "the bridge did not restart after installing: $(cat "$root/install-answer")"
  [ "$(cat "$prefix/VERSION")" = 0.7.99 ] || fail "the tree holds $(cat "$prefix/VERSION"): $(cat "$root/install-answer")"
  [ "$("$prefix/bin/tolvarin")" = "Tolvarin/0.7.99 stand-in" ] || fail "the new tree's program does not start"
  grep -qxF "Exec=\"$prefix/bin/tolvarin\" \"--hidden\"" "$XDG_CONFIG_HOME/autostart/$id.desktop" ||
    fail "launch at login no longer names the installed program"
  [ -z "$(find "$(dirname "$prefix")" -maxdepth 1 -name '.tolvarin*')" ] || fail "the update left work folders"
}

case_bad_input() {
  need minisign
  standin_build "$root/build" 0.7.18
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
  standin_build "$root/other" 0.7.17
  bash "$scripts/install.sh" install "$root/other" "$root/opt/tolvarin" >"$root/out" 2>&1 && fail "a 0.7.17 program was installed as 0.7.18"
  grep -q "was not built as version 0.7.18" "$root/out" || fail "unclear: $(cat "$root/out")"
  [ ! -e "$root/opt" ] || fail "a refused install made folders"
  # A folder that holds something else is never replaced.
  mkdir -p "$root/busy"
  echo mine >"$root/busy/notes.txt"
  bash "$scripts/install.sh" install "$root/build" "$root/busy" >"$root/out" 2>&1 && fail "install over a foreign folder succeeded"
  grep -q "holds something other than Tolvarin" "$root/out" || fail "unclear error: $(cat "$root/out")"
  [ "$(cat "$root/busy/notes.txt")" = mine ] || fail "the foreign folder was changed"
  # Uninstall of a folder without Tolvarin removes nothing and says so.
  bash "$scripts/install.sh" uninstall "$root/busy" >"$root/out" 2>&1 && fail "uninstall of a foreign folder succeeded"
  grep -q "no Tolvarin is installed in $root/busy; nothing was removed" "$root/out" || fail "unclear: $(cat "$root/out")"
  [ "$(cat "$root/busy/notes.txt")" = mine ] || fail "uninstall removed files"
  # A wrong key password: a clear message, no signature and no feed (not even an older one).
  printf 'right\nright\n' | minisign -G -p "$root/release.pub" -s "$root/release.key" >/dev/null 2>&1
  mkdir -p "$root/dist"
  echo stale >"$root/dist/latest.json"
  local name="tolvarin-0.7.18-linux-$(uname -m)"
  echo stale >"$root/dist/$name.tar.gz.minisig"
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
}

case "${1:-}" in
  validate | deb | install | update_road | bad_input) "case_$1" ;;
  *) echo "usage: $0 validate|deb|install|update_road|bad_input" >&2; exit 2 ;;
esac
echo "PASS: $1"
