#!/usr/bin/env bash
# Installs a built Tolvarin into PREFIX and registers it with the user's desktop, or removes it.
#   install.sh install BUILD_DIR PREFIX
#   install.sh uninstall PREFIX
#
# An install over an existing tree replaces it as the updater does: the new tree is made beside it,
# then the updater's own swap (the build's tolvarin-swap-tree) exchanges the two in one step where
# the file system allows it. Where it does not, the swap renames the old tree aside and the new one
# into place; a stop between the two renames leaves one complete old tree beside PREFIX, which the
# next install or uninstall (and the program's next start) puts back first. The desktop entry and
# icons go under $XDG_DATA_HOME; the data folder, settings, recordings and keyring entries are
# never touched, neither here nor by uninstall. PREFIX is data: any characters but control ones.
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

# Removed when the script ends: the staging tree and the prepared entry.
staging=""
registration=""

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
# folders, applications/ and icons/hicolor/, stay unless install made them: see made_folders.)
remove_empty_folders() {
  local dir="$1" stop="$2"
  while [ "$dir" != "$stop" ] && [[ "$dir" == "$stop"/* ]] && rmdir "$dir" 2>/dev/null; do
    dir="$(dirname "$dir")"
  done
}

# The registered entry names the desktop folders the install made (relative to the data folder,
# deepest first), so uninstall removes them again when they are empty.
MADE_KEY=X-Tolvarin-Made-Folders
made_folders() { [ -f "$1" ] && sed -n "s/^$MADE_KEY=//p" "$1" | tr ';' '\n' | grep -xE 'applications|icons|icons/hicolor' || true; }

# The absolute PREFIX: refused when empty or holding a control character.
prefix_path() {
  local given="$1"
  [ -n "$given" ] || die "PREFIX is empty: name the folder to install into, for example make install PREFIX=\"\$HOME/.local/opt/tolvarin\""
  [[ "$given" != *[[:cntrl:]]* ]] || die "PREFIX holds a control character; choose another folder"
  realpath -m -- "$given" || die "cannot resolve PREFIX '$given'"
}

# A swap stopped between its two renames: PREFIX is gone and its complete old tree lies beside it
# under the swap's "-old-" name. Exactly one such tree is put back; more are left for the user.
# With a tree in place, old trees beside it are removed.
restore_interrupted() {
  local prefix="$1" candidate found=() olds=()
  local parent name
  parent="$(dirname -- "$prefix")"
  name="$(basename -- "$prefix")"
  shopt -s nullglob dotglob
  olds=("$parent/.$name-old-"??????)
  shopt -u nullglob dotglob
  if [ -e "$prefix" ] || [ -L "$prefix" ]; then
    # A tree is in place: old trees beside it are what a stopped swap left.
    if is_tree "$prefix" && ((${#olds[@]} > 0)); then
      rm -rf -- "${olds[@]}" || echo "$PROGRAM_NAME: could not remove ${olds[*]}" >&2
    fi
    return 0
  fi
  for candidate in "${olds[@]}"; do
    [ -d "$candidate" ] && [ ! -L "$candidate" ] && is_tree "$candidate" && found+=("$candidate")
  done
  ((${#found[@]} == 1)) || return 0
  mv -T -- "${found[0]}" "$prefix" || die "cannot put back the tree an interrupted install left in ${found[0]}"
  echo "Put back the Tolvarin tree an interrupted install had moved aside"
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
  local build="$1" prefix
  prefix="$(prefix_path "$2")" || exit 1
  check_build "$build"
  [ -x "$(build_swap "$build")" ] || die "no tolvarin-swap-tree in $build (build its target first); nothing was installed"
  [ "$prefix" != / ] || die "PREFIX cannot be /"
  local version epoch
  version="$(tolvarin_version)" || exit 1
  # Outside a git checkout (an export, another user's clone) the install is dated now.
  epoch="$(tolvarin_source_epoch 2>/dev/null)" || epoch="$(date +%s)"
  restore_interrupted "$prefix"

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
  trap 'rm -rf -- "$staging" "$registration"' EXIT
  chmod 0755 "$staging"

  stage_tree "$build" "$staging" "$version" "$epoch"

  # What the desktop gets: the entry naming this tree's program, and the icons.
  local data apps hicolor exec_line
  data="$(data_home)"
  apps="$data/applications"
  hicolor="$data/icons/hicolor"
  exec_line="$(desktop_exec_word "$prefix/bin/tolvarin")"
  registration="$(mktemp -d)" || die "cannot make a temporary folder; nothing was installed"
  write_desktop_entry "$prefix/bin/tolvarin" "$registration/$TOLVARIN_ID.desktop"
  # The desktop folders this install makes (or an earlier install of this tree made).
  local made=() folder
  if registered_here "$apps/$TOLVARIN_ID.desktop" "$exec_line"; then
    while IFS= read -r folder; do made+=("$folder"); done < <(made_folders "$apps/$TOLVARIN_ID.desktop")
  fi
  for folder in icons/hicolor icons applications; do
    [ -e "$data/$folder" ] || made+=("$folder")
  done
  if ((${#made[@]} > 0)); then
    printf '%s=%s;\n' "$MADE_KEY" "$(printf '%s\n' "${made[@]}" | awk '!seen[$0]++' | paste -sd';')" \
      >>"$registration/$TOLVARIN_ID.desktop"
  fi
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$registration/$TOLVARIN_ID.desktop" >&2 ||
      die "the desktop entry is not valid; nothing was installed"
  fi
  if ! mkdir -p -- "$apps" "$hicolor" 2>"$registration/err"; then
    die "cannot create the desktop folders in $data ($(reason "$registration/err")); nothing was installed"
  fi

  if [ -d "$prefix" ]; then
    "$(build_swap "$build")" swap "$staging" "$prefix" 2>"$registration/err" ||
      die "cannot put the new tree in place ($(reason "$registration/err")); the installed one was kept"
  else
    mv -T -- "$staging" "$prefix" 2>"$registration/err" ||
      die "cannot put the new tree in place ($(reason "$registration/err")); nothing was installed"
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
  prefix="$(prefix_path "$1")" || exit 1
  restore_interrupted "$prefix"
  if ! is_tree "$prefix"; then
    die "no Tolvarin is installed in $prefix; nothing was removed"
  fi
  from_package "$prefix" && die "the Tolvarin in $prefix belongs to the package manager; remove it there (apt remove tolvarin)"
  local data apps hicolor exec_line entry parent
  data="$(data_home)"
  apps="$data/applications"
  hicolor="$data/icons/hicolor"
  exec_line="$(desktop_exec_word "$prefix/bin/tolvarin")"
  entry="$apps/$TOLVARIN_ID.desktop"
  parent="$(dirname -- "$prefix")"

  # Everything that removing the tree needs is checked before anything is removed.
  [ -w "$parent" ] || die "cannot remove $prefix: $parent is not writable; nothing was removed"
  local stuck
  stuck="$(find "$prefix" -type d ! -writable -print -quit 2>&1)" || stuck="$prefix"
  [ -z "$stuck" ] || die "cannot remove $prefix: $stuck is not writable; nothing was removed"
  if registered_here "$entry" "$exec_line"; then
    [ -w "$apps" ] || die "cannot remove the desktop entry: $apps is not writable; nothing was removed"
  fi
  # The tree goes first, renamed in one step: a half-removed tree never looks like an installed one.
  local gone err
  err="$(mktemp)" || die "cannot make a temporary file; nothing was removed"
  gone="$(mktemp -d "$parent/.tolvarin-removed.XXXXXX" 2>"$err")" ||
    { local why; why="$(reason "$err")"; rm -f "$err"; die "cannot write to $parent ($why); nothing was removed"; }
  if ! mv -T -- "$prefix" "$gone" 2>"$err"; then
    local why
    why="$(reason "$err")"
    rm -f "$err"
    rmdir -- "$gone"
    die "cannot remove $prefix ($why); nothing was removed"
  fi
  rm -f "$err"

  if registered_here "$entry" "$exec_line"; then
    local made=() folder
    while IFS= read -r folder; do made+=("$folder"); done < <(made_folders "$entry")
    rm -f -- "$entry" || echo "$PROGRAM_NAME: could not remove the desktop entry $entry" >&2
    local icon
    # Found relative to the theme folder: its path may hold characters find reads as a pattern.
    while IFS= read -r icon; do
      rm -f -- "$hicolor/$icon"
      remove_empty_folders "$(dirname -- "$hicolor/$icon")" "$hicolor"
    done < <(cd "$hicolor" 2>/dev/null && find . \( -path "./*/apps/$TOLVARIN_ID.*" -o -path "./*/apps/$TOLVARIN_ID-symbolic.*" \) | sed 's|^\./||')
    for folder in icons/hicolor icons applications; do
      printf '%s\n' "${made[@]}" | grep -qxF "$folder" && rmdir -- "$data/$folder" 2>/dev/null || true
    done
    refresh_caches "$apps" "$hicolor"
    echo "Removed the desktop entry and the icons"
  elif [ -f "$entry" ]; then
    echo "The desktop entry $entry belongs to another copy of Tolvarin; it was left in place"
  fi
  # A login item that would start the removed program.
  local autostart
  autostart="$(config_home)/autostart/$TOLVARIN_ID.desktop"
  if [ -f "$autostart" ] && grep -qF -- "Exec=$exec_line " "$autostart"; then
    rm -f -- "$autostart"
    echo "Removed the launch-at-login entry"
  fi
  rm -rf -- "$gone" || echo "$PROGRAM_NAME: could not remove all of $gone" >&2
  # The default PREFIX's folder, made by the install, goes when nothing else is in it.
  [ "$parent" != "$HOME/.local/opt" ] || rmdir -- "$HOME/.local/opt" 2>/dev/null || true
  echo "Removed Tolvarin from $prefix (the data folder and settings were kept)"
}

case "${1:-}" in
  install) [ $# -eq 3 ] || usage; do_install "$2" "$3" ;;
  uninstall) [ $# -eq 2 ] || usage; do_uninstall "$2" ;;
  *) usage ;;
esac
