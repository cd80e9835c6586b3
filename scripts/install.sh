#!/usr/bin/env bash
# Installs a built Tolvarin into PREFIX and registers it with the user's desktop, or removes it.
#   install.sh install BUILD_DIR PREFIX
#   install.sh uninstall PREFIX
#
# An install over an existing tree replaces it as the updater does: the new tree is made beside it,
# then two renames swap it in, so a running copy never sees a half-written tree. The desktop entry
# and icons go under $XDG_DATA_HOME; the data folder, settings, recordings and keyring entries are
# never touched, neither here nor by uninstall.
set -euo pipefail
PROGRAM_NAME="tolvarin install"
source "$(dirname "$0")/packaging.sh"

usage() {
  echo "usage: $0 install BUILD_DIR PREFIX | uninstall PREFIX" >&2
  exit 2
}

data_home() {
  if [[ "${XDG_DATA_HOME:-}" == /* ]]; then printf '%s' "$XDG_DATA_HOME"; else printf '%s/.local/share' "$HOME"; fi
}
config_home() {
  if [[ "${XDG_CONFIG_HOME:-}" == /* ]]; then printf '%s' "$XDG_CONFIG_HOME"; else printf '%s/.config' "$HOME"; fi
}

# Removed when the script ends: the staging tree, the prepared entry, the replaced tree.
staging=""
registration=""
aside=""

is_tree() { [ -f "$1/VERSION" ] && [ -f "$1/bin/tolvarin" ]; }
# A tree the package manager installed (make deb) is its to change.
from_package() { command -v dpkg-query >/dev/null && dpkg-query -S "$1/bin/tolvarin" >/dev/null 2>&1; }

# The first error line of a failed command, without the command's name, for messages.
reason() { sed -n '1s/^[^:]*: //p' "$1"; }

# The registered desktop entry belongs to PREFIX when its Exec names PREFIX's program.
registered_here() {
  local entry="$1" exec_line="$2"
  [ -f "$entry" ] && grep -qxF "Exec=$exec_line" "$entry"
}

# Removes FOLDER and its parents while they are empty, stopping below STOP. (The desktop's own
# folders, applications/ and icons/hicolor/, stay.)
remove_empty_folders() {
  local dir="$1" stop="$2"
  while [ "$dir" != "$stop" ] && [[ "$dir" == "$stop"/* ]] && rmdir "$dir" 2>/dev/null; do
    dir="$(dirname "$dir")"
  done
}

refresh_caches() {
  local apps="$1" hicolor="$2"
  # Only caches that exist are refreshed: creating one would leave a file uninstall cannot own.
  if [ -f "$apps/mimeinfo.cache" ] && command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$apps" || true
  fi
  if [ -d "$hicolor" ]; then
    if [ -f "$hicolor/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then
      gtk-update-icon-cache -q -t -f "$hicolor" || true
    else
      touch -c "$hicolor"  # a newer folder makes GTK look at the icons again
    fi
  fi
}

do_install() {
  local build="$1" prefix="$2"
  check_build "$build"
  prefix="$(realpath -m -- "$prefix")"
  [ "$prefix" != / ] || die "PREFIX cannot be /"
  local version epoch
  version="$(tolvarin_version)"
  epoch="$(tolvarin_source_epoch 2>/dev/null || date +%s)"

  if [ -e "$prefix" ] || [ -L "$prefix" ]; then
    [ -d "$prefix" ] && [ ! -L "$prefix" ] || die "$prefix exists and is not a folder; nothing was installed"
    if ! is_tree "$prefix" && [ -n "$(ls -A "$prefix" 2>/dev/null)" ]; then
      die "$prefix holds something other than Tolvarin; choose a new or empty folder. Nothing was installed."
    fi
    from_package "$prefix" &&
      die "the Tolvarin in $prefix belongs to the package manager; update it there. Nothing was installed."
  fi
  local parent err
  parent="$(dirname "$prefix")"
  err="$(mktemp)"
  if ! mkdir -p "$parent" 2>"$err"; then
    local why
    why="$(reason "$err")"
    rm -f "$err"
    die "cannot create $parent ($why); nothing was installed"
  fi
  if ! staging="$(mktemp -d "$parent/.tolvarin-new.XXXXXX" 2>"$err")"; then
    local why
    why="$(reason "$err")"
    rm -f "$err"
    die "cannot write to $parent ($why); nothing was installed"
  fi
  rm -f "$err"
  trap 'rm -rf "$staging" "$registration" ${aside:+"$aside"}' EXIT
  chmod 0755 "$staging"

  stage_tree "$build" "$staging" "$version" "$epoch"

  # What the desktop gets: the entry naming this tree's program, and the icons.
  local data apps hicolor exec_line
  data="$(data_home)"
  apps="$data/applications"
  hicolor="$data/icons/hicolor"
  exec_line="$(desktop_exec_word "$prefix/bin/tolvarin")"
  registration="$(mktemp -d)"
  write_desktop_entry "$prefix/bin/tolvarin" "$registration/$TOLVARIN_ID.desktop"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$registration/$TOLVARIN_ID.desktop" >&2 ||
      die "the desktop entry is not valid; nothing was installed"
  fi
  mkdir -p "$apps" "$hicolor" 2>/dev/null || die "cannot write to $data; nothing was installed"

  # The swap: the old tree aside (renamed over an empty folder), the new one in its place.
  if [ -d "$prefix" ]; then
    aside="$(mktemp -d "$parent/.tolvarin-old.XXXXXX")"
    mv -T "$prefix" "$aside" || die "cannot move the installed tree aside; nothing was changed"
    if ! mv -T "$staging" "$prefix"; then
      mv -T "$aside" "$prefix"
      aside=""
      die "cannot put the new tree in place; the installed one was kept"
    fi
  else
    mv -T "$staging" "$prefix" || die "cannot put the new tree in place; nothing was installed"
  fi

  # Registration: each file written beside its place, then renamed over it.
  local entry="$apps/$TOLVARIN_ID.desktop" icon
  cp "$registration/$TOLVARIN_ID.desktop" "$entry.tmp" && chmod 0644 "$entry.tmp" && mv -f "$entry.tmp" "$entry" ||
    die "installed in $prefix, but the desktop entry could not be written to $apps"
  while IFS= read -r icon; do
    mkdir -p "$hicolor/$(dirname "$icon")" &&
      cp "$prefix/share/icons/hicolor/$icon" "$hicolor/$icon.tmp" &&
      chmod 0644 "$hicolor/$icon.tmp" && mv -f "$hicolor/$icon.tmp" "$hicolor/$icon" ||
      die "installed in $prefix, but the icon $icon could not be written to $hicolor"
  done < <(tree_icons "$prefix")
  refresh_caches "$apps" "$hicolor"

  # A launch-at-login entry made by another copy (a build folder) now starts the installed one.
  local autostart
  autostart="$(config_home)/autostart/$TOLVARIN_ID.desktop"
  local login_exec="Exec=$exec_line $(desktop_exec_word --hidden)"
  if [ -f "$autostart" ] && ! grep -qxF "$login_exec" "$autostart"; then
    LOGIN_EXEC="$login_exec" awk '/^Exec=/ { print ENVIRON["LOGIN_EXEC"]; next } { print }' "$autostart" >"$autostart.tmp" &&
      mv -f "$autostart.tmp" "$autostart" && echo "Launch at login now starts $prefix/bin/tolvarin"
  fi

  echo "Installed Tolvarin $version in $prefix"
  echo "Registered with the desktop: $entry and the icons under $hicolor"
}

do_uninstall() {
  local prefix
  prefix="$(realpath -m -- "$1")"
  if ! is_tree "$prefix"; then
    die "no Tolvarin is installed in $prefix; nothing was removed"
  fi
  from_package "$prefix" && die "the Tolvarin in $prefix belongs to the package manager; remove it there (apt remove tolvarin)"
  local data apps hicolor exec_line entry
  data="$(data_home)"
  apps="$data/applications"
  hicolor="$data/icons/hicolor"
  exec_line="$(desktop_exec_word "$prefix/bin/tolvarin")"
  entry="$apps/$TOLVARIN_ID.desktop"

  if registered_here "$entry" "$exec_line"; then
    rm -f "$entry"
    local icon
    while IFS= read -r icon; do
      rm -f "$icon"
      remove_empty_folders "$(dirname "$icon")" "$hicolor"
    done < <(find "$hicolor" -path "$hicolor/*/apps/$TOLVARIN_ID.*" -o -path "$hicolor/*/apps/$TOLVARIN_ID-symbolic.*" 2>/dev/null)
    refresh_caches "$apps" "$hicolor"
    echo "Removed the desktop entry and the icons"
  elif [ -f "$entry" ]; then
    echo "The desktop entry $entry belongs to another copy of Tolvarin; it was left in place"
  fi
  # A login item that would start the removed program.
  local autostart
  autostart="$(config_home)/autostart/$TOLVARIN_ID.desktop"
  if [ -f "$autostart" ] && grep -qF "Exec=$exec_line " "$autostart"; then
    rm -f "$autostart"
    echo "Removed the launch-at-login entry"
  fi
  # Renamed first, so a half-removed tree never looks like an installed one.
  local gone
  gone="$(mktemp -d "$(dirname "$prefix")/.tolvarin-removed.XXXXXX")" || die "cannot write to $(dirname "$prefix")"
  mv -T "$prefix" "$gone" || { rmdir "$gone"; die "cannot remove $prefix"; }
  rm -rf "$gone"
  # The default PREFIX's folder, made by the install, goes when nothing else is in it.
  [ "$(dirname "$prefix")" != "$HOME/.local/opt" ] || rmdir "$HOME/.local/opt" 2>/dev/null || true
  echo "Removed Tolvarin from $prefix (the data folder and settings were kept)"
}

case "${1:-}" in
  install) [ $# -eq 3 ] || usage; do_install "$2" "$3" ;;
  uninstall) [ $# -eq 2 ] || usage; do_uninstall "$2" ;;
  *) usage ;;
esac
