#!/usr/bin/env bash
# Installs a built Tolvarin into PREFIX and registers it with the user's desktop, or removes it.
#   install.sh install BUILD_DIR PREFIX
#   install.sh uninstall PREFIX
#
# An install over an existing tree replaces it as the updater does: the new tree is made beside it,
# then the updater's own swap (the build's tolvarin-swap-tree) exchanges the two in one step where
# the file system allows it. Where it does not, the swap renames the old tree aside and the new one
# into place; a stop between the two renames leaves one complete old tree beside PREFIX, which the
# install puts back at once (as do the next install or uninstall, and the program's next start).
# Installs and uninstalls into one folder take turns (a lock on PREFIX's parent), so the work
# folders a killed one left there are removed by the next. The desktop entry and icons go under
# $XDG_DATA_HOME; the data folder, settings, recordings and keyring entries are never touched,
# neither here nor by uninstall. PREFIX is data: an absolute path, any characters but control ones.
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

# Removed when the script ends: the staging tree (after an exchange, the old tree under its name),
# the prepared entry, and the folders above PREFIX this run made while nothing was installed.
staging=""
registration=""
made_parent=""
made_levels=0
installed=""
on_exit() {
  [ -z "$staging" ] || rm -rf -- "$staging"
  [ -z "$registration" ] || rm -rf -- "$registration"
  [ -n "$installed" ] || [ -z "$made_parent" ] || remove_parents "$made_parent" "$made_levels"
}
trap on_exit EXIT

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

# Removes FOLDER and up to LEVELS-1 of its parents while they are empty (missing ones are passed).
remove_parents() {
  local dir="$1" levels="$2"
  while ((levels > 0)) && [ "$dir" != / ]; do
    if [ -e "$dir" ] || [ -L "$dir" ]; then rmdir -- "$dir" 2>/dev/null || return 0; fi
    dir="$(dirname -- "$dir")"
    levels=$((levels - 1))
  done
}

# The registered entry names the desktop folders the install made (relative to the data folder,
# deepest first), so uninstall removes them again when they are empty; and how many folders above
# PREFIX it made (PREFIX's parent, its parent, …), which uninstall removes when they are empty.
MADE_KEY=X-Tolvarin-Made-Folders
PARENTS_KEY=X-Tolvarin-Made-Parents
made_folders() { [ -f "$1" ] && sed -n "s/^$MADE_KEY=//p" "$1" | tr ';' '\n' | grep -xE 'applications|icons|icons/hicolor' || true; }
made_parents() {
  local n=""
  [ -f "$1" ] && n="$(sed -n "s/^$PARENTS_KEY=//p" "$1" | head -n1)"
  [[ "$n" =~ ^[0-9]{1,3}$ ]] && printf '%s' "$((10#$n))" || printf 0
}

# The absolute PREFIX: refused when empty, relative or holding a control character.
prefix_path() {
  local given="$1" what="$2"
  [ -n "$given" ] || die "PREFIX is empty: name the folder to install into, for example make install PREFIX=\"\$HOME/.local/opt/tolvarin\""
  [[ "$given" != *[[:cntrl:]]* ]] || die "PREFIX holds a control character; choose another folder"
  # A relative one would be taken from wherever the script runs (make runs it in the checkout).
  [[ "$given" == /* ]] ||
    die "PREFIX '$given' is not an absolute path: name the folder from /, for example PREFIX=\"\$HOME/.local/opt/tolvarin\"; nothing was $what"
  realpath -m -- "$given" || die "cannot resolve PREFIX '$given'"
}

# The nearest folder at or above PATH that exists, and how many levels below it are missing.
existing_ancestor() {
  local dir="$1"
  while [ ! -e "$dir" ] && [ ! -L "$dir" ]; do dir="$(dirname -- "$dir")"; done
  printf '%s' "$dir"
}
missing_levels() {
  local dir="$1" n=0
  while [ ! -e "$dir" ] && [ ! -L "$dir" ]; do dir="$(dirname -- "$dir")"; n=$((n + 1)); done
  printf '%s' "$n"
}

# Installs and uninstalls into one folder take turns: the lock is held until the script ends (and
# by a child still running after it was killed), so no other run's work folder is ever taken for
# a stale one.
lock_fd=""
lock_folder() {
  local dir="$1" what="$2"
  [ -z "$lock_fd" ] || return 0
  exec {lock_fd}<"$dir" || die "cannot open $dir; nothing was $what"
  if ! flock -n "$lock_fd"; then
    echo "Waiting for another install or uninstall in $dir to end"
    flock -w 600 "$lock_fd" || die "another install or uninstall in $dir is still running; nothing was $what"
  fi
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

# The staging trees of installs and the trees of uninstalls that were killed: with the lock held,
# no running install or uninstall owns one.
remove_stale_work() {
  local parent="$1" path stale=()
  shopt -s nullglob dotglob
  for path in "$parent/.tolvarin-new."?????? "$parent/.tolvarin-removed."??????; do
    [[ "${path: -6}" =~ ^[A-Za-z0-9]{6}$ ]] && [ -d "$path" ] && [ ! -L "$path" ] && stale+=("$path")
  done
  shopt -u nullglob dotglob
  ((${#stale[@]} > 0)) || return 0
  if rm -rf -- "${stale[@]}"; then
    echo "Removed what an interrupted install or uninstall left in $parent (${#stale[@]} work folders)"
  else
    echo "$PROGRAM_NAME: could not remove all of ${stale[*]}" >&2
  fi
}

# What a stopped install or uninstall left beside PREFIX is put right first.
put_right() {
  local prefix="$1" what="$2" parent
  parent="$(dirname -- "$prefix")"
  [ -d "$parent" ] || return 0
  lock_folder "$parent" "$what"
  restore_interrupted "$prefix"
  remove_stale_work "$parent"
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

# --- Room: counted before anything is written, as the updater counts it before it unpacks. ----

# Left free after the install, as after an update, so the installed copy can still update itself.
FREE_SPACE_RESERVE=$((64 << 20))

# What the program takes once stripped: the end of its last loaded segment (the rest is debug
# information and symbols), and a little for what strip keeps; never more than the file.
stripped_size() {
  local program="$1" size end=0 type offset _virt _phys filesz rest
  size="$(stat -L -c %s -- "$program")"
  while read -r type offset _virt _phys filesz rest; do
    [ "$type" = LOAD ] || continue
    ((offset + filesz > end)) && end=$((offset + filesz))
  done < <(LC_ALL=C readelf -lW -- "$program" 2>/dev/null)
  ((end > 0)) || end="$size"
  end=$((end + (64 << 10)))
  ((end < size)) && printf '%s' "$end" || printf '%s' "$size"
}

# Bytes on disk of a file of SIZE bytes: whole blocks, one at least.
on_disk() { local size="$1" block="$2"; printf '%s' $(((size > 0 ? (size + block - 1) / block : 1) * block)); }

# "bytes entries" the new tree takes on a file system of BLOCK-byte blocks: each file its blocks,
# each folder one block, an inode each. LEVELS folders above it are made too.
tree_needs() {
  local build="$1" block="$2" levels="$3" bytes entries kind size
  # The tree, bin, share and its three folders; the program, VERSION, the entry and the metainfo.
  entries=10
  bytes=$((6 * block + 3 * block + $(on_disk "$(stripped_size "$(build_program "$build")")" "$block")))
  while read -r kind size; do
    entries=$((entries + 1))
    if [ "$kind" = f ]; then bytes=$((bytes + $(on_disk "$size" "$block"))); else bytes=$((bytes + block)); fi
  done < <(find -H "$(build_icons "$build")" \( -type f -o -type d \) -printf '%y %s\n')
  printf '%s %s' $((bytes + levels * block)) $((entries + levels))
}

# "bytes entries" of the registration: the entry, the icons and their folders, the desktop folders.
registration_needs() {
  local build="$1" block="$2" levels="$3" bytes entries kind size
  entries=$((1 + levels))
  bytes=$(((1 + levels) * block))
  while read -r kind size; do
    entries=$((entries + 1))
    if [ "$kind" = f ]; then bytes=$((bytes + $(on_disk "$size" "$block"))); else bytes=$((bytes + block)); fi
  done < <(find -H "$(build_icons "$build")" -mindepth 1 \( -type f -o -type d \) -printf '%y %s\n')
  printf '%s %s' "$bytes" "$entries"
}

# Refuses, saying what is needed, when writing BYTES in ENTRIES files and folders into DIR would
# leave less than the reserve free, or use more inodes than are left (where the file system
# counts them).
check_room() {
  local dir="$1" bytes="$2" entries="$3" what="$4" avail block free_inodes inodes
  read -r avail block free_inodes inodes < <(stat -f -c '%a %S %d %c' -- "$dir") ||
    die "cannot see the free space in $dir; nothing was installed"
  local free=$((avail * block)) mib=$((1 << 20))
  if ((free < FREE_SPACE_RESERVE || free - FREE_SPACE_RESERVE < bytes)); then
    die "not enough free space for $what ($(((bytes + FREE_SPACE_RESERVE + mib - 1) / mib)) MiB needed, $((free / mib)) MiB free in $dir); nothing was installed"
  fi
  if ((inodes > 0 && free_inodes < entries)); then
    die "not enough free inodes for $what ($entries files and folders, $free_inodes inodes free in $dir); nothing was installed"
  fi
}

# The tree beside PREFIX and the registration under DATA: one sum where both are on one file system.
check_install_room() {
  local build="$1" prefix="$2" data="$3"
  local tree_dir data_dir tree_block data_block
  tree_dir="$(existing_ancestor "$(dirname -- "$prefix")")"
  data_dir="$(existing_ancestor "$data/icons/hicolor")"
  tree_block="$(stat -f -c %S -- "$tree_dir")"
  data_block="$(stat -f -c %S -- "$data_dir")"
  local tree_bytes tree_entries reg_bytes reg_entries
  read -r tree_bytes tree_entries <<<"$(tree_needs "$build" "$tree_block" "$(missing_levels "$(dirname -- "$prefix")")")"
  read -r reg_bytes reg_entries <<<"$(registration_needs "$build" "$data_block" "$(missing_levels "$data/icons/hicolor")")"
  if [ "$(stat -c %d -- "$tree_dir")" = "$(stat -c %d -- "$data_dir")" ]; then
    check_room "$tree_dir" $((tree_bytes + reg_bytes)) $((tree_entries + reg_entries)) "the new tree and its menu entry"
  else
    check_room "$tree_dir" "$tree_bytes" "$tree_entries" "the new tree"
    check_room "$data_dir" "$reg_bytes" "$reg_entries" "the menu entry and icons"
  fi
}

# Why the swap helper failed: its own first line, else how it ended.
swap_failure() {
  local status="$1" err="$2" why
  why="$(reason "$err")"
  if [ -z "$why" ] && ((status > 128)); then
    why="tolvarin-swap-tree was stopped by SIG$(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))"
  fi
  printf '%s' "${why:-tolvarin-swap-tree failed with status $status}"
}

do_install() {
  local build="$1" prefix
  prefix="$(prefix_path "$2" installed)" || exit 1
  check_build "$build"
  [ -x "$(build_swap "$build")" ] || die "no tolvarin-swap-tree in $build (build its target first); nothing was installed"
  [ "$prefix" != / ] || die "PREFIX cannot be /"
  local version epoch
  version="$(tolvarin_version)" || exit 1
  # Outside a git checkout (an export, another user's clone) the install is dated now.
  epoch="$(tolvarin_source_epoch 2>/dev/null)" || epoch="$(date +%s)"
  put_right "$prefix" installed

  if [ -e "$prefix" ] || [ -L "$prefix" ]; then
    [ -d "$prefix" ] && [ ! -L "$prefix" ] || die "$prefix exists and is not a folder; nothing was installed"
    if ! is_tree "$prefix" && [ -n "$(ls -A "$prefix" 2>/dev/null)" ]; then
      die "$prefix holds something other than Tolvarin; choose a new or empty folder. Nothing was installed."
    fi
    from_package "$prefix" &&
      die "the Tolvarin in $prefix belongs to the package manager; update it there. Nothing was installed."
  fi
  local data apps hicolor exec_line
  data="$(data_home)"
  apps="$data/applications"
  hicolor="$data/icons/hicolor"
  check_install_room "$build" "$prefix" "$data"

  local parent err levels
  parent="$(dirname "$prefix")"
  levels="$(missing_levels "$parent")"
  err="$(mktemp)"
  if ! mkdir -p "$parent" 2>"$err"; then
    local why
    why="$(reason "$err")"
    rm -f "$err"
    remove_parents "$parent" "$levels"
    die "cannot create $parent ($why); nothing was installed"
  fi
  if ((levels > 0)); then made_parent="$parent" made_levels="$levels"; fi
  lock_folder "$parent" installed
  if ! staging="$(mktemp -d "$parent/.tolvarin-new.XXXXXX" 2>"$err")"; then
    local why
    why="$(reason "$err")"
    rm -f "$err"
    staging=""
    die "cannot write to $parent ($why); nothing was installed"
  fi
  rm -f "$err"
  chmod 0755 "$staging"

  # In a child with its own set -e: a failed write anywhere in it stops it (a function called
  # as a condition would run on past one).
  local status=0
  set +e
  (
    set -e
    stage_tree "$build" "$staging" "$version" "$epoch"
  )
  status=$?
  set -e
  ((status == 0)) || die "could not write the new tree in $parent; nothing was installed"

  # What the desktop gets: the entry naming this tree's program, and the icons.
  exec_line="$(desktop_exec_word "$prefix/bin/tolvarin")"
  registration="$(mktemp -d)" || die "cannot make a temporary folder; nothing was installed"
  write_desktop_entry "$prefix/bin/tolvarin" "$registration/$TOLVARIN_ID.desktop"
  # The desktop folders and the folders above PREFIX this install makes (or an earlier install of
  # this tree made).
  local made=() folder parents="$levels"
  if registered_here "$apps/$TOLVARIN_ID.desktop" "$exec_line"; then
    while IFS= read -r folder; do made+=("$folder"); done < <(made_folders "$apps/$TOLVARIN_ID.desktop")
    local earlier
    earlier="$(made_parents "$apps/$TOLVARIN_ID.desktop")"
    ((earlier > parents)) && parents="$earlier"
  fi
  for folder in icons/hicolor icons applications; do
    [ -e "$data/$folder" ] || made+=("$folder")
  done
  if ((${#made[@]} > 0)); then
    printf '%s=%s;\n' "$MADE_KEY" "$(printf '%s\n' "${made[@]}" | awk '!seen[$0]++' | paste -sd';')" \
      >>"$registration/$TOLVARIN_ID.desktop"
  fi
  if ((parents > 0)); then
    printf '%s=%s\n' "$PARENTS_KEY" "$parents" >>"$registration/$TOLVARIN_ID.desktop"
  fi
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$registration/$TOLVARIN_ID.desktop" >&2 ||
      die "the desktop entry is not valid; nothing was installed"
  fi
  if ! mkdir -p -- "$apps" "$hicolor" 2>"$registration/err"; then
    die "cannot create the desktop folders in $data ($(reason "$registration/err")); nothing was installed"
  fi

  if [ -d "$prefix" ]; then
    # The outcome is read from the folders, not from the helper's status: a helper stopped after
    # its exchange or its second rename has put the new tree in place.
    local staged_id old_id now_id
    staged_id="$(stat -c '%d:%i' -- "$staging")"
    old_id="$(stat -c '%d:%i' -- "$prefix")"
    status=0
    # (In braces: bash's own "Killed" line for a stopped helper is not a message of ours.)
    { "$(build_swap "$build")" swap "$staging" "$prefix" 2>"$registration/err"; } 2>/dev/null || status=$?
    if ((status != 0)); then
      local why
      why="$(swap_failure "$status" "$registration/err")"
      # A stop between two renames left no tree in PREFIX: the old one goes back at once.
      restore_interrupted "$prefix"
      now_id="$(stat -c '%d:%i' -- "$prefix" 2>/dev/null)" || now_id=""
      if [ "$now_id" = "$staged_id" ] && is_tree "$prefix"; then
        rm -rf -- "$staging"
        staging=""
        echo "$PROGRAM_NAME: the tree swap ended early ($why), after the new tree was in place; the old tree was removed" >&2
      elif [ "$now_id" = "$old_id" ]; then
        die "cannot put the new tree in place ($why); the installed one was kept"
      elif [ -z "$now_id" ]; then
        die "cannot put the new tree in place ($why), and the installed one could not be put back: $prefix is missing; look beside it for .$(basename -- "$prefix")-old-XXXXXX"
      else
        die "cannot put the new tree in place ($why); $prefix now holds something else"
      fi
    fi
  else
    mv -T -- "$staging" "$prefix" 2>"$registration/err" ||
      die "cannot put the new tree in place ($(reason "$registration/err")); nothing was installed"
  fi
  installed=1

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

# Removes the desktop entry of PREFIX's program and its icons, and the desktop folders the install
# made. Sets made_above to how many folders above PREFIX the install made.
made_above=0
unregister() {
  local entry="$1" data="$2" hicolor="$3" apps="$4"
  local made=() folder
  while IFS= read -r folder; do made+=("$folder"); done < <(made_folders "$entry")
  made_above="$(made_parents "$entry")"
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
}

do_uninstall() {
  local prefix
  prefix="$(prefix_path "$1" removed)" || exit 1
  put_right "$prefix" removed
  local data apps hicolor exec_line entry parent
  data="$(data_home)"
  apps="$data/applications"
  hicolor="$data/icons/hicolor"
  exec_line="$(desktop_exec_word "$prefix/bin/tolvarin")"
  entry="$apps/$TOLVARIN_ID.desktop"
  parent="$(dirname -- "$prefix")"
  if ! is_tree "$prefix"; then
    # An uninstall stopped after the tree went: its menu entry and the folders go now.
    if [ ! -e "$prefix" ] && registered_here "$entry" "$exec_line" && [ -w "$apps" ]; then
      unregister "$entry" "$data" "$hicolor" "$apps"
      remove_parents "$parent" "$made_above"
      echo "Removed the desktop entry and the icons an interrupted uninstall left; no Tolvarin is installed in $prefix"
      return 0
    fi
    die "no Tolvarin is installed in $prefix; nothing was removed"
  fi
  from_package "$prefix" && die "the Tolvarin in $prefix belongs to the package manager; remove it there (apt remove tolvarin)"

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
    unregister "$entry" "$data" "$hicolor" "$apps"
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
  # The folders above PREFIX the install made go when nothing else is in them (the default
  # PREFIX's folder too, made by installs that did not yet record it).
  remove_parents "$parent" "$made_above"
  [ "$parent" != "$HOME/.local/opt" ] || rmdir -- "$HOME/.local/opt" 2>/dev/null || true
  echo "Removed Tolvarin from $prefix (the data folder and settings were kept)"
}

case "${1:-}" in
  install) [ $# -eq 3 ] || usage; do_install "$2" "$3" ;;
  uninstall) [ $# -eq 2 ] || usage; do_uninstall "$2" ;;
  *) usage ;;
esac
