# The two commands of the README: `make demo` and `make test`. Both install
# what is missing, build, and then run the tools or every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
A64_BUILD  ?= build-aarch64
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
# Chosen when a build directory is first configured (after `deps` has run);
# a directory keeps the generator it was made with.
# WERROR=ON (CI's builds, .ci/run): a compiler warning in the suite's own code
# fails the build (SUITE_WERROR).
WERROR     ?= OFF
# LINE_TABLES=ON (CI's builds): debug information of line tables alone (-g1,
# SUITE_LINE_TABLES), for a quicker build; backtraces keep files and lines.
LINE_TABLES ?= OFF
# The compiler cache (ccache, when installed) keys on paths relative to the
# checkout, so another clone of the tree (CI's) finds the same entries.
export CCACHE_BASEDIR ?= $(CURDIR)
GENERATOR   = $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
GEN_FLAG    = $(if $(wildcard $(1)/CMakeCache.txt),,-G "$(GENERATOR)")

.PHONY: all deps deps-aarch64 configure build test test-streams build-asan test-asan build-tsan test-tsan test-aarch64 fuzz demo bench \
  format format-check clean

all: build

deps:
	@bash cmake/install-deps.sh

# The cross compiler, qemu-user and the arm64 packages (cmake/packages-aarch64.apt).
deps-aarch64:
	@bash cmake/install-deps-aarch64.sh

configure: deps
	cmake -S . -B $(BUILD) $(call GEN_FLAG,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSUITE_WERROR=$(WERROR) -DSUITE_LINE_TABLES=$(LINE_TABLES)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The stream cases whole (testkit/streams.h: every row and every cell of the
# product of axes, through every reader); `make test` runs the named rows and
# a sample spread over the rest. SUITE_STREAMS_WHOLE=1 also makes the media
# families made on request (the axes': platform/testmedia/media.table).
test-streams: build
	SUITE_STREAMS_WHOLE=1 ctest --test-dir $(BUILD) -R 'Streams\.' --output-on-failure -j $(JOBS)

# The C++ unit tests again, built with AddressSanitizer and UBSan.
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(call GEN_FLAG,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=Debug \
	  -DSUITE_SANITIZE=ON -DSUITE_WITH_PYTHON=OFF -DSUITE_WITH_BENCH=OFF -DSUITE_WERROR=$(WERROR) -DSUITE_LINE_TABLES=$(LINE_TABLES)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# A sanitizer's report goes to <build>/reports/ as well as being printed when
# a run fails: a test that captures its own standard error (testkit::Capture)
# would otherwise take the report with it.
test-asan: build-asan
	rm -rf $(ASAN_BUILD)/reports && mkdir -p $(ASAN_BUILD)/reports
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$(abspath $(ASAN_BUILD))/reports/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(abspath $(ASAN_BUILD))/reports/ubsan \
	  ctest --test-dir $(ASAN_BUILD) -L unit --output-on-failure -j $(JOBS) \
	  || { tail -n +1 $(ASAN_BUILD)/reports/* 2>/dev/null | head -400; exit 1; }

# The C++ unit tests of the threaded code (label "tsan"), built with
# ThreadSanitizer: every race is a failure. TSAN_LABEL=unit builds and runs
# every C++ unit test instead.
TSAN_LABEL ?= tsan
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(call GEN_FLAG,$(TSAN_BUILD)) -DCMAKE_BUILD_TYPE=Debug \
	  -DSUITE_SANITIZE_THREAD=ON -DSUITE_WITH_PYTHON=OFF -DSUITE_WITH_BENCH=OFF -DSUITE_WERROR=$(WERROR) -DSUITE_LINE_TABLES=$(LINE_TABLES)
	cmake --build $(TSAN_BUILD) -j $(JOBS) $(if $(filter tsan,$(TSAN_LABEL)),--target tsan_tests)

test-tsan: build-tsan
	rm -rf $(TSAN_BUILD)/reports && mkdir -p $(TSAN_BUILD)/reports
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(abspath $(TSAN_BUILD))/reports/tsan \
	  ctest --test-dir $(TSAN_BUILD) -L '^$(TSAN_LABEL)$$' --output-on-failure -j $(JOBS) \
	  || { tail -n +1 $(TSAN_BUILD)/reports/* 2>/dev/null | head -400; exit 1; }

# Every libFuzzer target (<folder>/fuzz/) built with clang, then run for
# FUZZ_SECONDS each (default 60); any finding fails. FUZZ_TARGETS="a b" runs
# only those, FUZZ_JOBS=N runs N at once (cmake/run-fuzz.sh).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(call GEN_FLAG,$(FUZZ_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSUITE_FUZZ=ON -DSUITE_WITH_PYTHON=OFF -DSUITE_WITH_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@bash cmake/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_TARGETS)

# The card-host half cross-built for aarch64; its C++ unit tests run under
# qemu-user (cmake/toolchains/aarch64-linux-gnu.cmake).
test-aarch64: deps deps-aarch64
	cmake -S . -B $(A64_BUILD) $(call GEN_FLAG,$(A64_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/aarch64-linux-gnu.cmake
	cmake --build $(A64_BUILD) -j $(JOBS)
	ctest --test-dir $(A64_BUILD) -L unit --output-on-failure -j $(JOBS)

# Every C++ file of the tree in the style of .clang-format: `format` rewrites
# them, `format-check` (run by CI) fails naming each file that drifted.
FORMAT_FILES = git ls-files -z '*.cpp' '*.cc' '*.c' '*.h' '*.hpp'
format: deps
	$(FORMAT_FILES) | xargs -0 clang-format -i
format-check: deps
	$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror

demo: build
	@bash cmake/run-all.sh demo $(BUILD)

bench: build
	@bash cmake/run-all.sh bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(A64_BUILD)
