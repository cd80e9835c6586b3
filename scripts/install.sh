#!/usr/bin/env bash
# Installs a built Tolvarin into PREFIX and registers it with the user's desktop, or removes it.
#   install.sh install BUILD_DIR [PREFIX]
#   install.sh uninstall [PREFIX]
# Without PREFIX: $HOME/.local/opt/tolvarin, HOME taken as the environment holds it.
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
#
# What an install makes outside the tree (the folders above PREFIX, the desktop folders, the copy
# whose menu entry it took over) is kept in a record beside PREFIX, written before those things are
# made and removed after them: an install or uninstall stopped at any step is finished by the next.
set -euo pipefail
PROGRAM_NAME="tolvarin install"
source "$(dirname "$0")/packaging.sh"

usage() {
  echo "usage: $0 install BUILD_DIR [PREFIX] | uninstall [PREFIX]" >&2
  exit 2
}

# The default PREFIX, from HOME as the environment holds it: nothing in it is expanded.
default_prefix() {
  [[ "${HOME:-}" == /* ]] ||
    die "HOME is not an absolute path; name the folder with PREFIX, for example PREFIX=/opt/tolvarin. Nothing was $1"
  printf '%s/.local/opt/tolvarin' "$HOME"
}

data_home() {
  if [[ "${XDG_DATA_HOME:-}" == /* ]]; then printf '%s' "$XDG_DATA_HOME"; else printf '%s/.local/share' "$HOME"; fi
}
config_home() {
  if [[ "${XDG_CONFIG_HOME:-}" == /* ]]; then printf '%s' "$XDG_CONFIG_HOME"; else printf '%s/.config' "$HOME"; fi
}

# "1 work folder", "2 work folders".
count_of() { if [ "$1" -eq 1 ]; then printf '1 %s' "$2"; else printf '%s %ss' "$1" "$2"; fi; }

# Put back when an install fails before its tree is in place: the staging tree (after an exchange,
# the old tree under its name) and the temporary folder go; the record is as before; the desktop
# folders and the folders above PREFIX and the data folder this run made go when empty.
staging=""
work=""
record=""
record_written=""
made_parent=""
made_levels=0
made_data=""
made_data_levels=0
made_desktop=()
installed=""
on_exit() {
  [ -z "$staging" ] || rm -rf -- "$staging"
  if [ -z "$installed" ]; then
    if [ -n "$record_written" ]; then
      if [ -f "$work/record.before" ]; then
        cp -- "$work/record.before" "$record.tmp" && mv -f -- "$record.tmp" "$record" || true
      else
        rm -f -- "$record"
      fi
    fi
    if [ -n "$made_data" ]; then
      local folder
      for folder in "${made_desktop[@]}"; do rmdir -- "$made_data/$folder" 2>/dev/null || true; done
      remove_parents "$made_data" "$made_data_levels"
    fi
    [ -z "$made_parent" ] || remove_parents "$made_parent" "$made_levels"
  fi
  [ -z "$work" ] || rm -rf -- "$work"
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

# The program a registered entry starts, read back from the one quoted word an install writes
# (anything else is not an entry of ours and gives nothing).
entry_program() {
  local line value word="" c i
  [ -f "$1" ] || return 1
  line="$(sed -n 's/^Exec=//p' "$1" | head -n1)"
  value="${line//\\\\/\\}"
  [[ "$value" == \"*\" ]] && ((${#value} >= 2)) || return 1
  value="${value:1:${#value}-2}"
  for ((i = 0; i < ${#value}; i++)); do
    c="${value:i:1}"
    if [ "$c" = '\' ] || [ "$c" = % ]; then
      i=$((i + 1))
      c="${value:i:1}"
    fi
    word+="$c"
  done
  [[ "$word" == /* && "$word" != *[[:cntrl:]]* ]] && [ "$(desktop_exec_word "$word")" = "$line" ] || return 1
  printf '%s' "$word"
}

# The installed copy whose program a registered entry starts, when there is one.
entry_copy() {
  local program
  program="$(entry_program "$1")" && [[ "$program" == */bin/tolvarin ]] || return 1
  program="${program%/bin/tolvarin}"
  is_tree "$program" || return 1
  printf '%s' "$program"
}

# Removes FOLDER and its parents while they are empty, stopping below STOP. (The desktop's own
# folders, applications/ and icons/hicolor/, stay unless install made them: see the record.)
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

# --- The record of an install, beside PREFIX: ".NAME-install-record", one key=value a line. -------
#   prefix=PREFIX             the copy it describes (a record moved with its folder is not read)
#   parents=N                 folders above PREFIX the install made (PREFIX's parent, its parent, …)
#   data=FOLDER               the data folder it registered in ($XDG_DATA_HOME)
#   data-parents=N            that folder and its parents, as far as the install made them
#   made=applications         a desktop folder it made (or took over from a copy it replaced)
#   icon-folder=32x32/apps    a folder of the icon theme its icons go in
#   replaced=PREFIX           a copy whose menu entry it took over, nearest first
record_path() { printf '%s/.%s-install-record' "$(dirname -- "$1")" "$(basename -- "$1")"; }
record_values() { sed -n "s/^$2=//p" "$1"; }
record_number() {
  local n
  n="$(record_values "$1" "$2" | head -n1)"
  [[ "$n" =~ ^[0-9]{1,3}$ ]] && printf '%s' "$((10#$n))" || printf 0
}
max() { if (($1 > $2)); then printf '%s' "$1"; else printf '%s' "$2"; fi; }

# A folder of the icon theme, as the build renders them: SIZE/apps.
ICON_FOLDER='[A-Za-z0-9@_-][A-Za-z0-9@._-]*/apps'

# Installs before the record kept the desktop folders and the parents in the menu entry.
OLD_MADE_KEY=X-Tolvarin-Made-Folders
OLD_PARENTS_KEY=X-Tolvarin-Made-Parents

# Reads what the install of the copy in PREFIX made into rec_*: from its record, else (an install
# from before the record) from the menu entry ENTRY when that still starts the copy.
rec_made=() rec_icon_folders=() rec_replaced=() rec_parents=0 rec_data_parents=0 rec_data=""
load_record() {
  local prefix="$1" entry="$2" file value
  rec_made=() rec_icon_folders=() rec_replaced=() rec_parents=0 rec_data_parents=0 rec_data=""
  file="$(record_path "$prefix")"
  if [ -f "$file" ] && [ "$(record_values "$file" prefix | head -n1)" = "$prefix" ]; then
    while IFS= read -r value; do rec_made+=("$value"); done < <(record_values "$file" made | grep -xE 'applications|icons|icons/hicolor')
    while IFS= read -r value; do rec_icon_folders+=("$value"); done < <(record_values "$file" icon-folder | grep -xE "$ICON_FOLDER")
    while IFS= read -r value; do
      [[ "$value" == /* ]] && rec_replaced+=("$value")
    done < <(record_values "$file" replaced)
    rec_parents="$(record_number "$file" parents)"
    rec_data_parents="$(record_number "$file" data-parents)"
    rec_data="$(record_values "$file" data | head -n1)"
    [[ "$rec_data" == /* ]] || rec_data=""
    return 0
  fi
  if registered_here "$entry" "$(desktop_exec_word "$prefix/bin/tolvarin")"; then
    while IFS= read -r value; do rec_made+=("$value"); done < <(sed -n "s/^$OLD_MADE_KEY=//p" "$entry" | tr ';' '\n' |
      grep -xE 'applications|icons|icons/hicolor')
    value="$(sed -n "s/^$OLD_PARENTS_KEY=//p" "$entry" | head -n1)"
    [[ "$value" =~ ^[0-9]{1,3}$ ]] && rec_parents="$((10#$value))"
  fi
  return 0
}

# Writes the record FILE beside its place, then renames it over it: a stop leaves the old or the new.
write_record() {
  local file="$1" prefix="$2" parents="$3" data="$4" data_parents="$5" value
  shift 5
  {
    echo "# Written by make install for the Tolvarin in prefix= below: what it made besides the tree. make uninstall removes that, then this file."
    printf 'prefix=%s\n' "$prefix"
    printf 'parents=%s\n' "$parents"
    printf 'data=%s\n' "$data"
    printf 'data-parents=%s\n' "$data_parents"
    for value in "$@"; do printf '%s\n' "$value"; done
  } >"$file.tmp" && mv -f -- "$file.tmp" "$file"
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
    echo "Removed what an interrupted install or uninstall left in $parent ($(count_of ${#stale[@]} "work folder"))"
    put_right_removed=$((put_right_removed + ${#stale[@]}))
  else
    echo "$PROGRAM_NAME: could not remove all of ${stale[*]}" >&2
  fi
}

# What a stopped install or uninstall left beside PREFIX is put right first.
put_right_removed=0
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
  # The tree, bin, share and its three folders; the program, VERSION, the entry and the metainfo;
  # the record beside the tree.
  entries=11
  bytes=$((6 * block + 4 * block + $(on_disk "$(stripped_size "$(build_program "$build")")" "$block")))
  while read -r kind size; do
    entries=$((entries + 1))
    if [ "$kind" = f ]; then bytes=$((bytes + $(on_disk "$size" "$block"))); else bytes=$((bytes + block)); fi
  done < <(find -H "$(build_icons "$build")" \( -type f -o -type d \) -printf '%y %s\n')
  printf '%s %s' $((bytes + levels * block)) $((entries + levels))
}

# "bytes entries" of the registration: the entry, the icons and their folders, and the desktop
# folders to make: LEVELS above icons/hicolor, applications/ when MAKE_APPS is 1.
registration_needs() {
  local build="$1" block="$2" levels="$3" make_apps="$4" bytes entries kind size
  entries=$((1 + levels + make_apps))
  bytes=$(((1 + levels + make_apps) * block))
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
    die "not enough free inodes for $what ($entries files and folders, $(count_of "$free_inodes" inode) free in $dir); nothing was installed"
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
  local make_apps=0
  [ -e "$data/applications" ] || [ -L "$data/applications" ] || make_apps=1
  read -r reg_bytes reg_entries <<<"$(registration_needs "$build" "$data_block" "$(missing_levels "$data/icons/hicolor")" "$make_apps")"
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

# Writes the icons of the tree in PREFIX and the menu entry PREPARED (naming PREFIX's program): each
# file beside its place, then renamed over it; the entry last, so a registered entry has its icons.
# Says what failed in register_failure.
register_failure=""
register_copy() {
  local prefix="$1" prepared="$2" apps="$3" hicolor="$4" entry="$3/$TOLVARIN_ID.desktop" icon
  while IFS= read -r icon; do
    if ! { mkdir -p -- "$hicolor/$(dirname -- "$icon")" && cp -- "$prefix/share/icons/hicolor/$icon" "$hicolor/$icon.tmp" &&
      chmod 0644 "$hicolor/$icon.tmp" && mv -f -- "$hicolor/$icon.tmp" "$hicolor/$icon"; }; then
      register_failure="the icon $icon could not be written to $hicolor"
      return 1
    fi
  done < <(tree_icons "$prefix")
  if ! { cp -- "$prepared" "$entry.tmp" && chmod 0644 "$entry.tmp" && mv -f -- "$entry.tmp" "$entry"; }; then
    register_failure="the desktop entry could not be written to $apps"
    return 1
  fi
  refresh_caches "$apps" "$hicolor"
}

# Removes the icons of the id under HICOLOR (and what a stopped write of one left) but those listed
# in KEEP, one a line, and the size folders that leaves empty. Counts them in icons_removed.
icons_removed=0
remove_icons() {
  local hicolor="$1" keep="${2:-}" icon
  # Found relative to the theme folder: its path may hold characters find reads as a pattern.
  while IFS= read -r icon; do
    [ -n "$keep" ] && printf '%s\n' "$keep" | grep -qxF -- "$icon" && continue
    rm -f -- "$hicolor/$icon"
    icons_removed=$((icons_removed + 1))
    remove_empty_folders "$(dirname -- "$hicolor/$icon")" "$hicolor"
  done < <(cd "$hicolor" 2>/dev/null && find . \( -path "./*/apps/$TOLVARIN_ID.*" -o -path "./*/apps/$TOLVARIN_ID-symbolic.*" \) |
    sed 's|^\./||')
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
  local data apps hicolor exec_line entry
  data="$(data_home)"
  [[ "$data" != *[[:cntrl:]]* ]] || die "the data folder $data holds a control character; nothing was installed"
  apps="$data/applications"
  hicolor="$data/icons/hicolor"
  entry="$apps/$TOLVARIN_ID.desktop"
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
  rm -f "$err"
  if ((levels > 0)); then made_parent="$parent" made_levels="$levels"; fi
  lock_folder "$parent" installed
  work="$(mktemp -d)" || die "cannot make a temporary folder; nothing was installed"

  # The record first: what this install makes besides the tree, with what earlier installs of this
  # copy made, and (when it takes over the menu entry of another installed copy) what that copy's
  # install made in the desktop folders and which copies to give the entry back to.
  record="$(record_path "$prefix")"
  if [ -f "$record" ]; then
    cp -- "$record" "$work/record.before" || die "cannot read $record; nothing was installed"
  fi
  exec_line="$(desktop_exec_word "$prefix/bin/tolvarin")"
  local made=() replaced=() parents data_parents holder="" folder
  load_record "$prefix" "$entry"
  parents="$(max "$levels" "$rec_parents")"
  data_parents="$(missing_levels "$data")"
  replaced=("${rec_replaced[@]}")
  if [ -z "$rec_data" ] || [ "$rec_data" = "$data" ]; then
    made=("${rec_made[@]}")
    data_parents="$(max "$data_parents" "$rec_data_parents")"
  fi
  if [ -f "$entry" ] && ! registered_here "$entry" "$exec_line" && holder="$(entry_copy "$entry")" &&
    [ "$holder" != "$prefix" ]; then
    load_record "$holder" "$entry"
    replaced=("$holder" "${rec_replaced[@]}" "${replaced[@]}")
    if [ -z "$rec_data" ] || [ "$rec_data" = "$data" ]; then
      made+=("${rec_made[@]}")
      data_parents="$(max "$data_parents" "$rec_data_parents")"
    fi
  else
    holder=""
  fi
  for folder in icons/hicolor icons applications; do
    if [ ! -e "$data/$folder" ] && [ ! -L "$data/$folder" ]; then
      made+=("$folder")
      made_desktop+=("$folder")
    fi
  done
  local lines=() value
  while IFS= read -r value; do [ -z "$value" ] || lines+=("made=$value"); done < <(printf '%s\n' "${made[@]}" | awk '!seen[$0]++')
  while IFS= read -r value; do lines+=("icon-folder=$value"); done < <(
    (cd "$(build_icons "$build")" && find . -mindepth 1 -type f -printf '%h\n') | sed 's|^\./||' | grep -xE "$ICON_FOLDER" | LC_ALL=C sort -u)
  while IFS= read -r value; do
    [ -z "$value" ] || [ "$value" = "$prefix" ] || lines+=("replaced=$value")
  done < <(printf '%s\n' "${replaced[@]}" | awk '!seen[$0]++')
  record_written=1
  write_record "$record" "$prefix" "$parents" "$data" "$data_parents" "${lines[@]}" 2>"$work/err" ||
    die "cannot write $record ($(reason "$work/err")); nothing was installed"

  if ! staging="$(mktemp -d "$parent/.tolvarin-new.XXXXXX" 2>"$work/err")"; then
    staging=""
    die "cannot write to $parent ($(reason "$work/err")); nothing was installed"
  fi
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
  write_desktop_entry "$prefix/bin/tolvarin" "$work/$TOLVARIN_ID.desktop"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$work/$TOLVARIN_ID.desktop" >&2 ||
      die "the desktop entry is not valid; nothing was installed"
  fi
  made_data="$data" made_data_levels="$(missing_levels "$data")"
  if ! mkdir -p -- "$apps" "$hicolor" 2>"$work/err"; then
    die "cannot create the desktop folders in $data ($(reason "$work/err")); nothing was installed"
  fi

  if [ -d "$prefix" ]; then
    # The outcome is read from the folders, not from the helper's status: a helper stopped after
    # its exchange or its second rename has put the new tree in place.
    local staged_id old_id now_id
    staged_id="$(stat -c '%d:%i' -- "$staging")"
    old_id="$(stat -c '%d:%i' -- "$prefix")"
    status=0
    # (In braces: bash's own "Killed" line for a stopped helper is not a message of ours.)
    { "$(build_swap "$build")" swap "$staging" "$prefix" 2>"$work/err"; } 2>/dev/null || status=$?
    if ((status != 0)); then
      local why
      why="$(swap_failure "$status" "$work/err")"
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
    mv -T -- "$staging" "$prefix" 2>"$work/err" ||
      die "cannot put the new tree in place ($(reason "$work/err")); nothing was installed"
  fi
  installed=1

  register_copy "$prefix" "$work/$TOLVARIN_ID.desktop" "$apps" "$hicolor" || die "installed in $prefix, but $register_failure"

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
  if [ -n "$holder" ]; then
    echo "The menu entry and icons started the copy in $holder; they now start this one, and go back to that copy when this one is uninstalled"
  fi
}

# Takes the menu entry and icons of the copy in PREFIX out of DATA: they go back to the nearest
# copy it replaced that is still installed, else they go; an entry another copy holds stays. (An
# entry already gone is a stopped uninstall's: its icons go.) Then the desktop folders and the data
# folder levels the install made go, when empty. Needs load_record for PREFIX first.
unregister() {
  local prefix="$1" data="$2" apps hicolor entry exec_line holder folder
  apps="$data/applications"
  hicolor="$data/icons/hicolor"
  entry="$apps/$TOLVARIN_ID.desktop"
  exec_line="$(desktop_exec_word "$prefix/bin/tolvarin")"
  if [ -f "$entry" ] && ! registered_here "$entry" "$exec_line"; then
    if holder="$(entry_copy "$entry")"; then
      echo "The desktop entry $entry belongs to the copy in $holder; it was left in place"
    else
      echo "The desktop entry $entry belongs to another copy of Tolvarin; it was left in place"
    fi
  else
    local back="" given_back="" candidate
    for candidate in "${rec_replaced[@]}"; do
      if [ "$candidate" != "$prefix" ] && is_tree "$candidate" && ! from_package "$candidate"; then
        back="$candidate"
        break
      fi
    done
    if [ -n "$back" ]; then
      write_desktop_entry "$back/bin/tolvarin" "$work/back.desktop"
      if register_copy "$back" "$work/back.desktop" "$apps" "$hicolor"; then
        remove_icons "$hicolor" "$(tree_icons "$back")"
        echo "The menu entry and icons start the copy in $back again"
        given_back=1
      else
        echo "$PROGRAM_NAME: the menu entry could not go back to the copy in $back ($register_failure)" >&2
      fi
    fi
    if [ -z "$given_back" ]; then
      local had_entry=""
      [ ! -e "$entry" ] || had_entry=1
      rm -f -- "$entry" "$entry.tmp" || echo "$PROGRAM_NAME: could not remove the desktop entry $entry" >&2
      remove_icons "$hicolor"
      # (Folders an icon was removed from earlier, by an uninstall that was stopped.)
      for folder in "${rec_icon_folders[@]}"; do remove_empty_folders "$hicolor/$folder" "$hicolor"; done
      if [ -n "$had_entry" ] && ((icons_removed > 0)); then
        echo "Removed the desktop entry and the icons"
      elif [ -n "$had_entry" ]; then
        echo "Removed the desktop entry"
      elif ((icons_removed > 0)); then
        echo "Removed the icons"
      fi
    fi
  fi
  for folder in icons/hicolor icons applications; do
    printf '%s\n' "${rec_made[@]}" | grep -qxF "$folder" && rmdir -- "$data/$folder" 2>/dev/null || true
  done
  remove_parents "$data" "$rec_data_parents"
  refresh_caches "$apps" "$hicolor"
}

# A login item that would start the removed program.
remove_login_item() {
  local prefix="$1" autostart exec_line
  exec_line="$(desktop_exec_word "$prefix/bin/tolvarin")"
  autostart="$(config_home)/autostart/$TOLVARIN_ID.desktop"
  if [ -f "$autostart" ] && grep -qF -- "Exec=$exec_line " "$autostart"; then
    rm -f -- "$autostart"
    echo "Removed the launch-at-login entry"
  fi
}

do_uninstall() {
  local prefix
  prefix="$(prefix_path "$1" removed)" || exit 1
  put_right "$prefix" removed
  local data entry exec_line parent
  data="$(data_home)"
  entry="$data/applications/$TOLVARIN_ID.desktop"
  exec_line="$(desktop_exec_word "$prefix/bin/tolvarin")"
  parent="$(dirname -- "$prefix")"
  record="$(record_path "$prefix")"
  load_record "$prefix" "$entry"
  # The desktop the install registered with.
  if [ -n "$rec_data" ]; then
    data="$rec_data"
    entry="$data/applications/$TOLVARIN_ID.desktop"
  fi
  work="$(mktemp -d)" || die "cannot make a temporary folder; nothing was removed"
  if ! is_tree "$prefix"; then
    # An install stopped before its tree was in place, or an uninstall stopped after the tree
    # went: what it made besides the tree goes now.
    if [ ! -e "$prefix" ] && [ ! -L "$prefix" ] && { [ -f "$record" ] || registered_here "$entry" "$exec_line"; }; then
      unregister "$prefix" "$data"
      remove_login_item "$prefix"
      rm -f -- "$record" "$record.tmp"
      remove_parents "$parent" "$rec_parents"
      echo "Removed what an interrupted install or uninstall left; no Tolvarin is installed in $prefix"
      return 0
    fi
    ((put_right_removed > 0)) && die "no Tolvarin is installed in $prefix"
    die "no Tolvarin is installed in $prefix; nothing was removed"
  fi
  from_package "$prefix" && die "the Tolvarin in $prefix belongs to the package manager; remove it there (apt remove tolvarin)"

  # Everything that removing the tree needs is checked before anything is removed.
  [ -w "$parent" ] || die "cannot remove $prefix: $parent is not writable; nothing was removed"
  local stuck
  stuck="$(find "$prefix" -type d ! -writable -print -quit 2>&1)" || stuck="$prefix"
  [ -z "$stuck" ] || die "cannot remove $prefix: $stuck is not writable; nothing was removed"
  if registered_here "$entry" "$exec_line"; then
    [ -w "$data/applications" ] || die "cannot remove the desktop entry: $data/applications is not writable; nothing was removed"
  fi
  # The tree goes first, renamed in one step: a half-removed tree never looks like an installed one.
  local gone
  gone="$(mktemp -d "$parent/.tolvarin-removed.XXXXXX" 2>"$work/err")" ||
    die "cannot write to $parent ($(reason "$work/err")); nothing was removed"
  if ! mv -T -- "$prefix" "$gone" 2>"$work/err"; then
    rmdir -- "$gone"
    die "cannot remove $prefix ($(reason "$work/err")); nothing was removed"
  fi

  unregister "$prefix" "$data"
  remove_login_item "$prefix"
  rm -rf -- "$gone" || echo "$PROGRAM_NAME: could not remove all of $gone" >&2
  # The record goes last, then the folders above PREFIX the install made when nothing else is in
  # them (the default PREFIX's folder too, made by installs that did not yet record it).
  rm -f -- "$record" "$record.tmp"
  remove_parents "$parent" "$rec_parents"
  [ "$parent" != "$HOME/.local/opt" ] || rmdir -- "$HOME/.local/opt" 2>/dev/null || true
  echo "Removed Tolvarin from $prefix (the data folder and settings were kept)"
}

case "${1:-}" in
  install)
    (($# == 2 || $# == 3)) || usage
    if (($# == 3)); then given="$3"; else given="$(default_prefix installed)" || exit 1; fi
    do_install "$2" "$given"
    ;;
  uninstall)
    PROGRAM_NAME="tolvarin uninstall"
    (($# == 1 || $# == 2)) || usage
    if (($# == 2)); then given="$2"; else given="$(default_prefix removed)" || exit 1; fi
    do_uninstall "$given"
    ;;
  *) usage ;;
esac
