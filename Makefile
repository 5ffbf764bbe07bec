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

test-linux: build-linux
	cd $(BUILD_DIR) && $(CTEST) $(CTEST_FLAGS)

test-windows: build-windows
	cd $(WIN_BUILD_DIR) && $(CTEST) $(CTEST_FLAGS)

# Both lanes run even when the first fails, so one run reports both.
test:
	@status=0; \
	$(MAKE) --no-print-directory test-linux || status=1; \
	$(MAKE) --no-print-directory test-windows || status=1; \
	if [ $$status -ne 0 ]; then echo "make test: FAILED (see the lane output above)"; fi; \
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
