#!/bin/sh
# Builds the database the command benchmarks read: 1,000 meetings of 3,500 lines each (and 500 chats),
# written with the schema of the version before the conversation indexes gained their prefix indexes,
# so that the first open times that migration.
#
#   bench/commands/make-meetings-db.sh BUILD_DIR [FILE] [extra tool arguments]
#
# BUILD_DIR is a Release bench tree (build/bench); FILE defaults to BUILD_DIR/meetings-1000.db.
# Then: TOLVARIN_BENCH_MEETINGS_DB=FILE BUILD_DIR/bench/commands/tolvarin_bench_commands
set -eu
build=${1:?usage: make-meetings-db.sh BUILD_DIR [FILE] [tool arguments]}
file=${2:-$build/meetings-1000.db}
[ $# -ge 2 ] && shift 2 || shift 1
tool=$build/bench/commands/tolvarin_make_meetings_db
[ -x "$tool" ] || cmake --build "$build" --target tolvarin_make_meetings_db
exec "$tool" "$file" --version 16 "$@"
