#!/usr/bin/env bash
# Builds OUT_DIR/tolvarin_<version>_<arch>.deb from a built tree: the installed tree under
# /opt/tolvarin, the desktop entry, icons and metainfo under /usr/share, and /usr/bin/tolvarin.
#   deb.sh BUILD_DIR OUT_DIR
set -euo pipefail
PROGRAM_NAME="make deb"
source "$(dirname "$0")/packaging.sh"

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build="$1"
out="$2"
check_build "$build"
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || die "$tool is not installed (bash scripts/deps.sh installs it)"
done
version="$(tolvarin_version)" || exit 1
epoch="$(tolvarin_source_epoch)" || die "nothing was written"
arch="$(dpkg --print-architecture)"
maintainer="${DEB_MAINTAINER:-Tolvarin developers <tolvarin@wendrak.com>}"
# What the program needs at run time beyond the libraries it links: GStreamer's decoders for the
# recordings, maim for screen areas, Tesseract's language data for screen text.
runtime_depends="gstreamer1.0-plugins-good, gstreamer1.0-libav, maim, tesseract-ocr-eng, tesseract-ocr-rus, tesseract-ocr-spa"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
tree="$root/opt/tolvarin"
mkdir -p "$tree"
stage_tree "$build" "$tree" "$version" "$epoch"

share="$root/usr/share"
mkdir -p "$share/applications" "$share/metainfo" "$share/icons" "$share/doc/tolvarin" "$share/lintian/overrides" \
  "$share/man/man1" "$root/usr/bin"
write_desktop_entry tolvarin "$share/applications/$TOLVARIN_ID.desktop"
cp "$tree/share/metainfo/$TOLVARIN_ID.metainfo.xml" "$share/metainfo/"
cp -R "$tree/share/icons/hicolor" "$share/icons/hicolor"
gzip -9 -n -c "$TOLVARIN_SOURCE/packaging/tolvarin.1" >"$share/man/man1/tolvarin.1.gz"
# Between top-level folders a link is absolute.
ln -s /opt/tolvarin/bin/tolvarin "$root/usr/bin/tolvarin"

cat >"$share/doc/tolvarin/copyright" <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Tolvarin
Upstream-Contact: $maintainer

Files: *
Copyright: $(date -u -d "@$epoch" +%Y) Wendrak
License: proprietary
 All rights reserved.
COPYRIGHT
{
  printf 'tolvarin (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Release %s.\n\n' "$version"
  printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$epoch")"
} | gzip -9 -n >"$share/doc/tolvarin/changelog.gz"
# The product lives in /opt by design: it is the tree the program's own updater knows.
cat >"$share/lintian/overrides/tolvarin" <<'OVERRIDES'
tolvarin: dir-or-file-in-opt *
OVERRIDES

# Dependencies of the program's libraries, as dpkg-shlibdeps finds them.
mkdir -p "$work/src/debian"
printf 'Source: tolvarin\n\nPackage: tolvarin\nArchitecture: any\n' >"$work/src/debian/control"
shlibs="$(cd "$work/src" && dpkg-shlibdeps -O --warnings=0 -e"$tree/bin/tolvarin" 2>"$work/shlibdeps.log")" ||
  die "dpkg-shlibdeps failed: $(tail -n1 "$work/shlibdeps.log")"
shlibs="${shlibs#shlibs:Depends=}"
# The libraries the program opens on first use instead of linking (the build lists their files):
# the packages that hold them.
first_use="$build/first-use-libraries.txt"
[ -f "$first_use" ] || die "no $first_use (configure the build with CMake)"
while IFS= read -r library; do
  [ -n "$library" ] || continue
  owner="$(dpkg-query -S "$library" 2>/dev/null | head -n1)" || owner=""
  [ -n "$owner" ] || die "no installed package holds $library, which the program loads"
  package="${owner%%:*}"
  [[ ", $shlibs," == *", $package"[\ ,]* ]] || shlibs="${shlibs:+$shlibs, }$package"
done <"$first_use"

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f ! -path "$tree/bin/tolvarin" -exec chmod 0644 {} +
mkdir -p "$root/DEBIAN"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
installed_size="$(du -s -k --apparent-size --exclude=DEBIAN "$root" | cut -f1)"
cat >"$root/DEBIAN/control" <<CONTROL
Package: tolvarin
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: ${shlibs:+$shlibs, }$runtime_depends
Section: utils
Priority: optional
Description: AI overlay for meetings, interviews and everyday work
 Tolvarin floats over the screen as a small, always-on-top overlay. It listens
 to the microphone and to the computer's sound, turns both into live
 transcripts, and answers questions with the AI model the user chooses, using
 the transcript, the screen and the user's documents. It writes meeting notes
 and offers push-to-talk dictation.
CONTROL
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$epoch" {} +

mkdir -p "$out"
deb="$out/tolvarin_${version}_${arch}.deb"
SOURCE_DATE_EPOCH="$epoch" dpkg-deb --root-owner-group -Zxz --build "$root" "$work/package.deb" >/dev/null ||
  die "dpkg-deb failed"
mv -f "$work/package.deb" "$deb"
echo "$deb ($(du -h "$deb" | cut -f1))"
