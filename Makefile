# ZKLog: build and test lanes.
#
#   make test          every lane: test-linux, test-windows, test-asan,
#                      test-tsan and fuzz below; fails if any fails
#   make test-linux    native build in build/, ctest
#   make test-windows  ZKLog.dll cross-built with MinGW-w64 in build-win/, ctest under Wine
#   make demo          the library and the zklog tool only (build/, no tests),
#                      then zklog demo in build/ (its log lands there)
#   make install       the same build, installed under PREFIX (default /usr/local)
#   make deps          installs what the test lanes need (scripts/install-deps.sh)
#   make clean         removes build/ and build-win/
#
# BUILD_DIR, WIN_BUILD_DIR, JOBS, PREFIX and CMAKE_ARGS may be set on the command line.

BUILD_DIR     ?= build
WIN_BUILD_DIR ?= build-win
JOBS          ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE         ?= cmake
CTEST         ?= ctest
CMAKE_ARGS    ?=
PREFIX        ?= /usr/local
TOOLCHAIN     := $(CURDIR)/cmake/mingw-w64-x86_64.cmake

GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
CTEST_FLAGS := --output-on-failure -j$(JOBS)

.PHONY: all build build-linux build-windows build-demo test test-linux test-windows demo install clean deps deps-demo

# What the lanes need from Debian, installed when missing (nothing when present).
deps:
	@bash scripts/install-deps.sh test

deps-demo:
	@bash scripts/install-deps.sh demo

all: build-linux

# Configuring every time is cheap and picks up test files that have appeared.
build-linux:
	$(CMAKE) -S . -B $(BUILD_DIR) $(GENERATOR) -DZKLOG_BUILD_TESTS=ON -DZKLOG_BUILD_BENCH=ON $(CMAKE_ARGS)
	$(CMAKE) --build $(BUILD_DIR) -j$(JOBS)

# The library and the tool alone: no test programs, no GoogleTest, no
# benchmarks (SQLite, Google Benchmark).
build-demo:
	$(CMAKE) -S . -B $(BUILD_DIR) $(GENERATOR) -DZKLOG_BUILD_TESTS=OFF -DZKLOG_BUILD_BENCH=OFF $(CMAKE_ARGS)
	$(CMAKE) --build $(BUILD_DIR) -j$(JOBS)

build-windows:
	$(CMAKE) -S . -B $(WIN_BUILD_DIR) $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAIN) -DZKLOG_BUILD_TESTS=ON $(CMAKE_ARGS)
	$(CMAKE) --build $(WIN_BUILD_DIR) -j$(JOBS)

build: build-linux build-windows

# Each lane keeps its ctest output in <build>/ctest.log for the summary.
test-linux:
	@rm -f $(BUILD_DIR)/ctest.log
	$(MAKE) --no-print-directory build-linux
	cd $(BUILD_DIR) && $(CTEST) $(CTEST_FLAGS) --output-log ctest.log

test-windows:
	@rm -f $(WIN_BUILD_DIR)/ctest.log
	$(MAKE) --no-print-directory build-windows
	cd $(WIN_BUILD_DIR) && $(CTEST) $(CTEST_FLAGS) --output-log ctest.log

# Every lane runs even when one before it fails, so one run reports them
# all; the last line counts the tests of all of them.
test: deps
	@status=0; \
	$(MAKE) --no-print-directory test-linux || status=1; \
	$(MAKE) --no-print-directory test-windows || status=1; \
	$(MAKE) --no-print-directory test-sanitize || status=1; \
	$(MAKE) --no-print-directory fuzz || status=1; \
	passed=0; failed=0; \
	for lane in linux:$(BUILD_DIR) windows:$(WIN_BUILD_DIR) asan:$(ASAN_BUILD_DIR) tsan:$(TSAN_BUILD_DIR) \
	            fuzz:$(FUZZ_BUILD_DIR)/fuzz; do \
	  name=$${lane%%:*}; dir=$${lane#*:}; \
	  line=$$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' $$dir/ctest.log 2>/dev/null | tail -n 1); \
	  if [ -z "$$line" ]; then echo "$$name lane: no test ran (build or configure failed)"; status=1; continue; fi; \
	  echo "$$name lane: $$line"; \
	  f=$$(echo "$$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/'); \
	  n=$$(echo "$$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/'); \
	  passed=$$((passed + n - f)); failed=$$((failed + f)); \
	done; \
	if [ $$status -ne 0 ]; then echo "make test: FAILED"; fi; \
	echo "$$passed passed, $$failed failed"; \
	exit $$status

demo: deps-demo build-demo
	@echo "cd $(BUILD_DIR) && bin/zklog demo"
	@cd $(BUILD_DIR) && bin/zklog demo
	@echo "(zklog is $(BUILD_DIR)/bin/zklog; make install PREFIX=$$HOME/.local puts it in $$HOME/.local/bin)"

install: deps-demo build-demo
	$(CMAKE) --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) $(WIN_BUILD_DIR)

# --- Reliability lanes ---------------------------------------------------------
# Each in a build directory of its own, built with clang:
#   make test-sanitize  test-asan and test-tsan below
#   make test-asan      every test program under AddressSanitizer and
#                       UndefinedBehaviorSanitizer in build-asan/ (not those
#                       of SAN_EXCLUDE below)
#   make test-tsan      every test program under ThreadSanitizer in build-tsan/
#                       (the concurrency test is the one that matters there)
#   make fuzz           both libFuzzer targets in build-fuzz/, FUZZ_SECONDS each,
#                       side by side
#   make soak           the long run of fuzz/soak.sh (SOAK_HOURS, default 1)
# Clang checks the lock rules (ZK_GUARDED_BY, ZK_REQUIRES, ZK_EXCLUDES) in all
# three (CMake turns the check on for every clang build), and a broken rule
# fails the build. Power cuts are cut down to
# SAN_CUTS under the sanitizers. Each lane keeps its
# ctest log in <build>/ctest.log (build-fuzz/fuzz/ctest.log for the fuzzers).
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS   ?= 60
SAN_CUTS       ?= 500
# Not under the sanitizers: the export tables (the sanitizers' symbols upset
# them), and what loads the libraries into an uninstrumented process (the
# installed hosts, the Debian packages, Python).
SAN_EXCLUDE := ^(zklog_exports|zklog_install|zklog_packages|zklog_python)
SOAK_HOURS     ?= 1
SAN_CMAKE := CC=clang CXX=clang++ $(CMAKE) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZKLOG_BUILD_BENCH=OFF $(CMAKE_ARGS)
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
TSAN_FLAGS := -fsanitize=thread
ASAN_CMAKE_FLAGS := -DCMAKE_C_FLAGS="$(ASAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(ASAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(ASAN_FLAGS)"
TSAN_CMAKE_FLAGS := -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(TSAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(TSAN_FLAGS)"

.PHONY: test-sanitize test-asan test-tsan fuzz soak clean-reliability

test-sanitize:
	@status=0; \
	$(MAKE) --no-print-directory test-asan || status=1; \
	$(MAKE) --no-print-directory test-tsan || status=1; \
	exit $$status

test-asan:
	@rm -f $(ASAN_BUILD_DIR)/ctest.log
	$(SAN_CMAKE) -S . -B $(ASAN_BUILD_DIR) $(ASAN_CMAKE_FLAGS)
	$(CMAKE) --build $(ASAN_BUILD_DIR) -j$(JOBS)
	cd $(ASAN_BUILD_DIR) && ZKLOG_POWERCUT_CUTS=$(SAN_CUTS) \
	  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) $(CTEST_FLAGS) -E '$(SAN_EXCLUDE)' --output-log ctest.log

test-tsan:
	@rm -f $(TSAN_BUILD_DIR)/ctest.log
	$(SAN_CMAKE) -S . -B $(TSAN_BUILD_DIR) $(TSAN_CMAKE_FLAGS) -DZKLOG_BUILD_TOOLS=OFF
	$(CMAKE) --build $(TSAN_BUILD_DIR) -j$(JOBS)
	cd $(TSAN_BUILD_DIR) && ZKLOG_POWERCUT_CUTS=$(SAN_CUTS) \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 \
	  $(CTEST) $(CTEST_FLAGS) -E '$(SAN_EXCLUDE)' --output-log ctest.log

fuzz:
	@rm -f $(FUZZ_BUILD_DIR)/fuzz/ctest.log
	$(SAN_CMAKE) -S . -B $(FUZZ_BUILD_DIR) \
	  -DZKLOG_BUILD_FUZZ=ON -DZKLOG_BUILD_TESTS=OFF -DZKLOG_BUILD_TOOLS=OFF
	$(CMAKE) --build $(FUZZ_BUILD_DIR) -j$(JOBS)
	cd $(FUZZ_BUILD_DIR)/fuzz && ZKLOG_FUZZ_SECONDS=$(FUZZ_SECONDS) $(CTEST) -V -j2 --output-log ctest.log

soak:
	SOAK_HOURS=$(SOAK_HOURS) BUILD_DIR=$(BUILD_DIR) TSAN_BUILD_DIR=$(TSAN_BUILD_DIR) FUZZ_BUILD_DIR=$(FUZZ_BUILD_DIR) \
	  JOBS=$(JOBS) bash fuzz/soak.sh

clean-reliability:
	rm -rf $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(FUZZ_BUILD_DIR)
