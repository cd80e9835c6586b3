# make run   — installs what is missing, builds and starts Tolvarin
# make test  — installs what is missing, builds the sanitizer test build and runs every suite
# make bench — builds and runs the benchmarks
# make fuzz  — builds the fuzz targets and runs each for FUZZ_SECONDS (make test runs them briefly)

JOBS ?= $(shell nproc)
# ccache hits across checkouts in different folders
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# the precompiled headers are cacheable only with these
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
RELEASE_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 300

.PHONY: run build test test-build bench fuzz deps clean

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

test: test-build
	@bash scripts/with-services.sh bash scripts/run-tests.sh $(TEST_DIR)
	@JOBS=$(JOBS) bash scripts/run-fuzz.sh $(FUZZ_DIR) 4

fuzz: deps
	@JOBS=$(JOBS) bash scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVARIN_TESTS=OFF -DTOLVARIN_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@bash scripts/run-bench.sh $(BENCH_DIR)

clean:
	rm -rf build
