#!/usr/bin/env bash
# Writes the release of a built tree to OUT_DIR:
#   tolvarin-<version>-linux-<machine>.tar.gz          the installed tree (stripped program)
#   tolvarin-<version>-linux-<machine>.debug           the program's debug information
#   tolvarin-<version>-linux-<machine>.tar.gz.minisig  with MINISIGN_KEY (MINISIGN_PASSWORD, or none)
#   latest.json                                        with MINISIGN_KEY, its url from RELEASE_URL
# The archive is reproducible: sorted entries, owner and group 0, times from the commit.
# The program trusts only the key in packaging/release.pub and reads only the feed named in
# packaging/update-feed.url: a signature that key does not verify, or a RELEASE_URL that is not the
# feed's folder, would publish a release no installed copy takes, so both are refused.
#   release.sh BUILD_DIR OUT_DIR
set -euo pipefail
PROGRAM_NAME="make release"
source "$(dirname "$0")/packaging.sh"

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build="$1"
out="$2"
check_build "$build"
version="$(tolvarin_version)" || exit 1
platform="$(tolvarin_platform)"
epoch="$(tolvarin_source_epoch)" || die "nothing was written"
name="tolvarin-$version-$platform"
archive="$out/$name.tar.gz"
signature="$archive.minisig"
feed="$out/latest.json"

if [ -n "${MINISIGN_KEY:-}" ]; then
  [ -f "$MINISIGN_KEY" ] || die "MINISIGN_KEY: no key file $MINISIGN_KEY"
  command -v minisign >/dev/null || die "minisign is not installed (bash scripts/deps.sh installs it)"
  if [ -n "${RELEASE_URL:-}" ]; then
    [[ "$RELEASE_URL" =~ ^https://[^[:space:]\"\\]+$ ]] || die "RELEASE_URL must be an https:// address"
  fi
  # The channel built into the program (tests point these at their own key and host).
  release_pub="${TOLVARIN_RELEASE_PUBKEY:-$TOLVARIN_SOURCE/packaging/release.pub}"
  feed_url="${TOLVARIN_RELEASE_FEED:-$(head -n1 "$TOLVARIN_SOURCE/packaging/update-feed.url")}"
  [ -f "$release_pub" ] || die "no release public key in $release_pub"
  feed_folder="${feed_url%/*}/"
  if [ -n "${RELEASE_URL:-}" ] && [ "${RELEASE_URL%/}/" != "$feed_folder" ]; then
    die "RELEASE_URL must be the folder of the update feed the program reads ($feed_folder), not $RELEASE_URL; nothing was written"
  fi
fi

mkdir -p "$out"
# A failed run must never leave an older signature or feed that looks like this release's.
rm -f "$signature" "$feed"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
stage_tree "$build" "$work/tree" "$version" "$epoch" "$work/$name.debug"
find "$work/tree" -exec touch -h -d "@$epoch" {} +
(
  cd "$work/tree"
  LC_ALL=C tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" --no-acls --no-xattrs --no-selinux VERSION bin share
) | gzip -9 -n >"$work/$name.tar.gz"
touch -d "@$epoch" "$work/$name.debug"
mv -f "$work/$name.debug" "$out/$name.debug"
mv -f "$work/$name.tar.gz" "$archive"
echo "$archive ($(du -h "$archive" | cut -f1))"
echo "$out/$name.debug"

if [ -z "${MINISIGN_KEY:-}" ]; then
  echo "MINISIGN_KEY is not set: no signature and no latest.json were written (an unsigned feed is never produced)"
  exit 0
fi

# The trusted comment names the version and the platform; the updater checks it against the offer.
if ! minisign -S -s "$MINISIGN_KEY" -m "$archive" -x "$work/sig" -t "tolvarin $version $platform" \
  <<<"${MINISIGN_PASSWORD:-}" >"$work/minisign.log" 2>&1; then
  if grep -qi 'wrong password' "$work/minisign.log"; then
    die "the password for $MINISIGN_KEY is wrong (MINISIGN_PASSWORD); no signature and no latest.json were written"
  fi
  die "signing with $MINISIGN_KEY failed ($(grep -v '^\(Password: *\)\?$' "$work/minisign.log" | tail -n1)); no signature and no latest.json were written"
fi
# The prehashed form: the signature's algorithm bytes are "ED".
algorithm="$(sed -n 2p "$work/sig" | base64 -d 2>/dev/null | head -c 2 || true)"
[ "$algorithm" = ED ] || die "minisign did not make a prehashed signature; no signature and no latest.json were written"
# Signed with the key the program trusts, or not published at all.
if ! minisign -V -q -p "$release_pub" -m "$archive" -x "$work/sig" >/dev/null 2>&1; then
  die "MINISIGN_KEY $MINISIGN_KEY is not the release key built into the program ($(sed -n '1s/^untrusted comment: //p' "$release_pub") in $release_pub): installed copies would refuse this release. No signature and no latest.json were written"
fi
mv -f "$work/sig" "$signature"
echo "$signature"

if [ -z "${RELEASE_URL:-}" ]; then
  echo "RELEASE_URL is not set: no latest.json was written"
  exit 0
fi
python3 - "$version" "$platform" "${RELEASE_URL%/}/$name.tar.gz" "$signature" "${RELEASE_NOTES:-}" >"$work/latest.json" <<'PY'
import json, sys
version, platform, url, signature_file, notes = sys.argv[1:]
feed = {"version": version}
if notes.strip():
    feed["notes"] = notes.strip()
with open(signature_file, encoding="utf-8") as f:
    feed["platforms"] = {platform: {"url": url, "signature": f.read()}}
print(json.dumps(feed, ensure_ascii=False, indent=2))
PY
mv -f "$work/latest.json" "$feed"
echo "$feed"
echo "To publish, upload these two files to $feed_folder:"
echo "  $archive"
echo "  $feed"
