# Shared by install.sh, release.sh and deb.sh (sourced): the version, the platform name and the
# layout of an installed tree.
#
# An installed tree, as the updater replaces it:
#   bin/tolvarin                      the program
#   VERSION                           the version marker
#   share/applications/com.wendrak.tolvarin.desktop
#   share/icons/hicolor/<size>/apps/com.wendrak.tolvarin.png (and the symbolic SVG)
#   share/metainfo/com.wendrak.tolvarin.metainfo.xml

TOLVARIN_ID=com.wendrak.tolvarin
TOLVARIN_SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() {
  echo "$PROGRAM_NAME: $*" >&2
  exit 1
}

# The version: CMakeLists.txt's project VERSION, or TOLVARIN_VERSION when given (tests build
# releases of other versions with the same machinery).
tolvarin_version() {
  if [ -n "${TOLVARIN_VERSION:-}" ]; then
    [[ "$TOLVARIN_VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]] ||
      die "TOLVARIN_VERSION '$TOLVARIN_VERSION' is not a semantic version"
    printf '%s' "$TOLVARIN_VERSION"
    return
  fi
  local v
  v="$(sed -n 's/^project(tolvarin VERSION \([0-9][0-9.]*\).*/\1/p' "$TOLVARIN_SOURCE/CMakeLists.txt")"
  [ -n "$v" ] || die "no project VERSION in $TOLVARIN_SOURCE/CMakeLists.txt"
  printf '%s' "$v"
}

# "linux-" and the machine name, as the update feed names platforms.
tolvarin_platform() { printf 'linux-%s' "$(uname -m)"; }

# Seconds since the epoch of the commit being packaged (SOURCE_DATE_EPOCH when set). Fails with
# the reason on stderr and nothing on stdout: a command substitution cannot die for its caller.
tolvarin_source_epoch() {
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    if [[ ! "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]]; then
      echo "SOURCE_DATE_EPOCH must be a number of seconds" >&2
      return 1
    fi
    printf '%s' "$SOURCE_DATE_EPOCH"
    return 0
  fi
  local epoch why
  # A git archive export has no history; a checkout owned by another user is refused by git.
  if epoch="$(git -C "$TOLVARIN_SOURCE" log -1 --format=%ct 2>&1)" && [[ "$epoch" =~ ^[0-9]+$ ]]; then
    printf '%s' "$epoch"
    return 0
  fi
  why="$(printf '%s' "$epoch" | sed -n '1s/^\(fatal\|error\): //p')"
  echo "no commit time in $TOLVARIN_SOURCE (${why:-not a git checkout}): set SOURCE_DATE_EPOCH to the release's time" >&2
  return 1
}

# One word of a desktop entry's Exec value: double-quoted, with `"`, `` ` ``, `$` and `\`
# escaped inside the quotes and then every backslash doubled (the value is a string), and `%`
# doubled (a literal percent, not a field code). The same form the program writes for launch at login.
desktop_exec_word() {
  local word="$1" quoted="" c i
  [[ "$word" == *[[:cntrl:]]* ]] && die "control character in '$word'"
  for ((i = 0; i < ${#word}; i++)); do
    c="${word:i:1}"
    case "$c" in
      '"' | '`' | '$' | '\') quoted+="\\$c" ;;
      '%') quoted+="%%" ;;
      *) quoted+="$c" ;;
    esac
  done
  quoted="\"$quoted\""
  printf '%s' "${quoted//\\/\\\\}"
}

# The desktop entry with Exec set to the given program (a name found on PATH, or an absolute path).
write_desktop_entry() {
  local exec_value="$1" out="$2"
  [[ "$exec_value" == /* ]] && exec_value="$(desktop_exec_word "$exec_value")"
  local line
  while IFS= read -r line; do
    if [ "$line" = "Exec=@EXEC@" ]; then
      printf 'Exec=%s\n' "$exec_value"
    else
      printf '%s\n' "$line"
    fi
  done <"$TOLVARIN_SOURCE/packaging/$TOLVARIN_ID.desktop.in" >"$out"
}

write_metainfo() {
  local version="$1" epoch="$2" out="$3"
  local date
  date="$(date -u -d "@$epoch" +%Y-%m-%d)"
  sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" \
    "$TOLVARIN_SOURCE/packaging/$TOLVARIN_ID.metainfo.xml.in" >"$out"
}

# The build's program, its tree-swap helper and rendered icons.
build_program() { printf '%s/src/lib/tolvarin' "$1"; }
build_swap() { printf '%s/src/updater/tolvarin-swap-tree' "$1"; }
build_icons() { printf '%s/icons/hicolor' "$1"; }

check_build() {
  local build="$1"
  [ -n "$build" ] || die "no build folder given"
  [ -x "$(build_program "$build")" ] || die "no built program in $build (build the tolvarin target first)"
  [ -f "$(build_icons "$build")/32x32/apps/$TOLVARIN_ID.png" ] ||
    die "no rendered icons in $build/icons (build the tolvarin_icons target first)"
  # The program compares update offers with the version it was built with: a tree marked with
  # another one would be offered its own release again and again.
  if [ -z "${TOLVARIN_VERSION:-}" ]; then
    local version
    version="$(tolvarin_version)" || exit 1
    local built
    built="$("$(build_program "$build")" --version 2>/dev/null)" || built=""
    [ "$built" = "tolvarin $version" ] ||
      die "the program in $build was not built as version $version (CMakeLists.txt, it says '${built:-nothing}'); rebuild it"
  fi
}

# Copies the program into a tree: stripped, its debug information into DEBUG_OUT when given.
stage_program() {
  local program="$1" dest="$2" debug_out="${3:-}"
  mkdir -p "$(dirname "$dest")"
  if [ -n "$debug_out" ]; then
    objcopy --only-keep-debug "$program" "$debug_out" || die "cannot extract the debug information"
    chmod 0644 "$debug_out"
    strip --strip-debug --strip-unneeded -o "$dest" "$program" || die "cannot strip $program"
    objcopy --add-gnu-debuglink="$debug_out" "$dest" || die "cannot link the debug information"
  else
    strip --strip-debug --strip-unneeded -o "$dest" "$program" || die "cannot strip $program"
  fi
  chmod 0755 "$dest"
}

# The whole tree into DEST (which must exist and be empty). The tree's own desktop entry names
# "tolvarin" on PATH; registering it with a desktop writes one with the absolute path.
stage_tree() {
  local build="$1" dest="$2" version="$3" epoch="$4" debug_out="${5:-}"
  stage_program "$(build_program "$build")" "$dest/bin/tolvarin" "$debug_out"
  printf '%s\n' "$version" >"$dest/VERSION"
  mkdir -p "$dest/share/applications" "$dest/share/metainfo" "$dest/share/icons"
  write_desktop_entry tolvarin "$dest/share/applications/$TOLVARIN_ID.desktop"
  write_metainfo "$version" "$epoch" "$dest/share/metainfo/$TOLVARIN_ID.metainfo.xml"
  cp -R "$(build_icons "$build")" "$dest/share/icons/hicolor"
  # Plain permissions whatever the umask: folders and the program 0755, the rest 0644. Paths are
  # matched relative to the tree: the tree's own path may hold [, * or \, which -path reads as a pattern.
  (cd "$dest" && find . -type d -exec chmod 0755 {} + && find . -type f ! -path ./bin/tolvarin -exec chmod 0644 {} +) ||
    die "cannot set the permissions in $dest"
}

# The icon files of a tree, relative to its share/icons/hicolor.
tree_icons() { (cd "$1/share/icons/hicolor" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
