# ZKLog: build and test lanes.
#
#   make test          both lanes below and the reliability lanes at the end
#                      (sanitizers, fuzzers); fails if any fails
#   make test-linux    native build in build/, ctest
#   make test-windows  ZKLog.dll cross-built with MinGW-w64 in build-win/, ctest under Wine
#   make demo          Linux build, then build/bin/zklog demo
#   make deps          installs what the test lanes need (scripts/install-deps.sh)
#   make clean         removes build/ and build-win/
#
# BUILD_DIR, WIN_BUILD_DIR, JOBS and CMAKE_ARGS may be set on the command line.

BUILD_DIR     ?= build
WIN_BUILD_DIR ?= build-win
JOBS          ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE         ?= cmake
CTEST         ?= ctest
CMAKE_ARGS    ?=
TOOLCHAIN     := $(CURDIR)/cmake/mingw-w64-x86_64.cmake

GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
CTEST_FLAGS := --output-on-failure -j$(JOBS)

.PHONY: all build build-linux build-windows test test-linux test-windows demo clean deps deps-demo

# What the lanes need from Debian, installed when missing (nothing when present).
deps:
	@bash scripts/install-deps.sh test

deps-demo:
	@bash scripts/install-deps.sh demo

all: build-linux

# Configuring every time is cheap and picks up test files that have appeared.
build-linux:
	$(CMAKE) -S . -B $(BUILD_DIR) $(GENERATOR) $(CMAKE_ARGS)
	$(CMAKE) --build $(BUILD_DIR) -j$(JOBS)

build-windows:
	$(CMAKE) -S . -B $(WIN_BUILD_DIR) $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAIN) $(CMAKE_ARGS)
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

# Both lanes run even when the first fails, so one run reports both; the
# last line counts the tests of both.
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

demo: deps-demo build-linux
	@if [ -x $(BUILD_DIR)/bin/zklog ]; then \
	  echo "$(BUILD_DIR)/bin/zklog demo"; \
	  $(BUILD_DIR)/bin/zklog demo; \
	else \
	  echo "make demo: $(BUILD_DIR)/bin/zklog was not built (the zklog tool under tools/ is not there yet)"; \
	  exit 1; \
	fi

clean:
	rm -rf $(BUILD_DIR) $(WIN_BUILD_DIR)

# --- Reliability lanes ---------------------------------------------------------
# Each in a build directory of its own, built with clang:
#   make test-sanitize  test-asan and test-tsan below
#   make test-asan      every test program under AddressSanitizer and
#                       UndefinedBehaviorSanitizer in build-asan/ (not the
#                       export-table check, which the sanitizers' symbols upset)
#   make test-tsan      every test program under ThreadSanitizer in build-tsan/
#                       (the concurrency test is the one that matters there)
#   make fuzz           both libFuzzer targets in build-fuzz/, FUZZ_SECONDS each,
#                       side by side
#   make soak           the long run of fuzz/soak.sh (SOAK_HOURS, default 1)
# Power cuts are cut down to SAN_CUTS under the sanitizers. Each lane keeps its
# ctest log in <build>/ctest.log (build-fuzz/fuzz/ctest.log for the fuzzers).
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS   ?= 60
SAN_CUTS       ?= 500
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
	  $(CTEST) $(CTEST_FLAGS) -E '^zklog_exports$$' --output-log ctest.log

test-tsan:
	@rm -f $(TSAN_BUILD_DIR)/ctest.log
	$(SAN_CMAKE) -S . -B $(TSAN_BUILD_DIR) $(TSAN_CMAKE_FLAGS) -DZKLOG_BUILD_TOOLS=OFF
	$(CMAKE) --build $(TSAN_BUILD_DIR) -j$(JOBS)
	cd $(TSAN_BUILD_DIR) && ZKLOG_POWERCUT_CUTS=$(SAN_CUTS) \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 \
	  $(CTEST) $(CTEST_FLAGS) -E '^zklog_exports$$' --output-log ctest.log

fuzz:
	@rm -f $(FUZZ_BUILD_DIR)/fuzz/ctest.log
	$(SAN_CMAKE) -S . -B $(FUZZ_BUILD_DIR) -DZKLOG_BUILD_FUZZ=ON -DZKLOG_BUILD_TESTS=OFF -DZKLOG_BUILD_TOOLS=OFF
	$(CMAKE) --build $(FUZZ_BUILD_DIR) -j$(JOBS)
	cd $(FUZZ_BUILD_DIR)/fuzz && ZKLOG_FUZZ_SECONDS=$(FUZZ_SECONDS) $(CTEST) -V -j2 --output-log ctest.log

soak:
	SOAK_HOURS=$(SOAK_HOURS) BUILD_DIR=$(BUILD_DIR) TSAN_BUILD_DIR=$(TSAN_BUILD_DIR) FUZZ_BUILD_DIR=$(FUZZ_BUILD_DIR) \
	  JOBS=$(JOBS) bash fuzz/soak.sh

clean-reliability:
	rm -rf $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(FUZZ_BUILD_DIR)
