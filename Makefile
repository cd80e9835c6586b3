# make run   — installs what is missing, builds and starts Tolvarin
# make test  — installs what is missing, builds the sanitizer test build and runs every suite, then
#              the process-level suites (bridge, crash, real app, packaging) against an optimised build;
#              it builds the benchmark tree too (without running it), so no make target breaks unseen
# make bench — builds and runs the benchmarks (make bench-build only builds them)
# make fuzz  — builds the fuzz targets and runs each for FUZZ_SECONDS (make test runs them briefly)
# make install / uninstall — installs Tolvarin into PREFIX and registers it with the desktop, or removes it
# make release — the signed release archive and update feed in dist/ (MINISIGN_KEY, RELEASE_URL)
# make deb     — the Debian package in dist/

JOBS ?= $(shell nproc)
# ccache hits across checkouts in different folders
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# the precompiled headers are cacheable only with these
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
RELEASE_DIR := build/release
TEST_DIR := build/test
# The build users run differs from the sanitizer build in what signals, crashes and timing do; the
# suites that run the program as a process run against it too. Only their targets are built, with
# line tables only (what a failing test's backtrace needs).
TEST_OPT_DIR := build/test-opt
TEST_OPT_TARGETS := tolvarin_bridge_tests tolvarin_crash_tests tolvarin_realapp_tests tolvarin tolvarin-bridge tolvarin_icons \
	tolvarin-swap-tree
# (the bridge suite's label is "shell"; no other suite of that label is built there)
TEST_OPT_LABELS := ^(shell|crash|realapp|packaging)$$
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 300
DIST_BUILD_DIR := build/dist
DIST_DIR := dist
# PREFIX reaches install.sh as data through the environment: a PREFIX given on the command line or
# in the environment is taken as written ($, quotes and backticks included), never expanded again.
# Without one, install.sh installs into $HOME/.local/opt/tolvarin, reading HOME itself: make would
# expand a $ in the home folder's name.
ifeq ($(origin PREFIX),undefined)
unexport TOLVARIN_PREFIX
else
export TOLVARIN_PREFIX := $(value PREFIX)
endif
# Exported as is, make would expand PREFIX (a "$(shell …)" in it would run).
unexport PREFIX

.PHONY: run build test test-build test-opt-build bench bench-build fuzz deps clean dist-build install uninstall release deb

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARIN_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	@$(RELEASE_DIR)/src/lib/tolvarin

test-build: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVARIN_SANITIZE=ON -DTOLVARIN_TESTS=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

test-opt-build: deps
	@cmake -S . -B $(TEST_OPT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARIN_TESTS=ON \
		"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
	@cmake --build $(TEST_OPT_DIR) -j $(JOBS) --target $(TEST_OPT_TARGETS)

test: test-build test-opt-build bench-build
	@bash scripts/with-services.sh bash scripts/run-tests.sh $(TEST_DIR)
	@bash scripts/with-services.sh bash scripts/run-tests.sh $(TEST_OPT_DIR) '$(TEST_OPT_LABELS)'
	@JOBS=$(JOBS) bash scripts/run-fuzz.sh $(FUZZ_DIR) 4

fuzz: deps
	@JOBS=$(JOBS) bash scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# The benchmark tree is the one tree with the test suites off that make test builds: what compiles
# only beside the suites fails here.
bench-build: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVARIN_TESTS=OFF -DTOLVARIN_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)

bench: bench-build
	@bash scripts/run-bench.sh $(BENCH_DIR)

# The Release build that install, release and deb package; -g for the .debug beside the archive,
# source paths relative so the program does not depend on where the checkout is.
dist-build: deps
	@cmake -S . -B $(DIST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVARIN_TESTS=OFF \
		"-DCMAKE_CXX_FLAGS=-g -ffile-prefix-map=$(CURDIR)=." "-DCMAKE_C_FLAGS=-g -ffile-prefix-map=$(CURDIR)=." >/dev/null
	@cmake --build $(DIST_BUILD_DIR) -j $(JOBS) --target tolvarin tolvarin_icons tolvarin-swap-tree

install: dist-build
	@bash scripts/install.sh install $(DIST_BUILD_DIR) $${TOLVARIN_PREFIX+"$$TOLVARIN_PREFIX"}

uninstall:
	@bash scripts/install.sh uninstall $${TOLVARIN_PREFIX+"$$TOLVARIN_PREFIX"}

release: dist-build
	@bash scripts/release.sh $(DIST_BUILD_DIR) $(DIST_DIR)

deb: dist-build
	@bash scripts/deb.sh $(DIST_BUILD_DIR) $(DIST_DIR)

clean:
	rm -rf build
