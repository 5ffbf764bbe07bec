# ZKLog: build and test lanes.
#
#   make test          both lanes below; fails if either fails
#   make test-linux    native build in build/, ctest
#   make test-windows  ZKLog.dll cross-built with MinGW-w64 in build-win/, ctest under Wine
#   make demo          Linux build, then build/bin/zklog demo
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

.PHONY: all build build-linux build-windows test test-linux test-windows demo clean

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
test:
	@status=0; \
	$(MAKE) --no-print-directory test-linux || status=1; \
	$(MAKE) --no-print-directory test-windows || status=1; \
	passed=0; failed=0; \
	for lane in linux:$(BUILD_DIR) windows:$(WIN_BUILD_DIR); do \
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

demo: build-linux
	@if [ -x $(BUILD_DIR)/bin/zklog ]; then \
	  echo "$(BUILD_DIR)/bin/zklog demo"; \
	  $(BUILD_DIR)/bin/zklog demo; \
	else \
	  echo "make demo: $(BUILD_DIR)/bin/zklog was not built (the zklog tool under tools/ is not there yet)"; \
	  exit 1; \
	fi

clean:
	rm -rf $(BUILD_DIR) $(WIN_BUILD_DIR)
