#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and the UI's npm packages.
# Idempotent: does nothing slow when everything is already present.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git mold
  # core libraries
  nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libboost1.81-dev libssl-dev
  libspdlog-dev uuid-dev libicu-dev libpoppler-cpp-dev libzip-dev libbrotli-dev brotli
  libsimdjson-dev
  # shell and platform layers
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libpulse-dev libwebrtc-audio-processing-dev
  libx11-dev libxrandr-dev libxi-dev libxtst-dev libxfixes-dev libxcb1-dev libxext-dev libnotify-dev
  libtesseract-dev tesseract-ocr-eng tesseract-ocr-rus tesseract-ocr-spa
  # colour emoji in the web views
  fonts-noto-color-emoji
  # <audio> in WebKitGTK plays through GStreamer; the .m4a recordings need its AAC decoder
  gstreamer1.0-plugins-good gstreamer1.0-libav
  libjpeg62-turbo-dev libpng-dev ffmpeg maim libarchive-dev
  # the icon is rendered from its SVG source; packaging and its checks
  librsvg2-bin dpkg-dev binutils desktop-file-utils appstream lintian gtk-update-icon-cache
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools pulseaudio pulseaudio-utils
  espeak-ng sox poppler-utils chromium python3 minisign x11-utils openssl curl cmark-gfm
  # recorded speech of real people for the listening scenarios, and a recognizer for the
  # microphone's word error in bench/listen
  pocketsphinx-testdata pocketsphinx pocketsphinx-en-us
  # the packaging tests stop the installer's tree swap at each of its steps
  strace
  # the loaded run (scripts/run-loaded.sh)
  stress-ng
  # fuzz targets (clang's libFuzzer)
  clang-14 libclang-rt-14-dev
)
# the UI needs node and npm; a machine may already have them from another source
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages of the web UI, once per change of the lock file's contents (a fresh checkout
# of the same lock file keeps the installed tree)
if [ -f "$here/ui/package-lock.json" ]; then
  stamp="$here/ui/node_modules/.deps-stamp"
  lock_sum="$(sha256sum "$here/ui/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" > "$stamp"
  fi
fi
