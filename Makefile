# Plain entry points; see README.md.
BUILD ?= build
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on peers, browsers and timers: two more
# than the cores keep the cores busy without starving the browser tests (on
# 2 cores the test phase took 17 minutes instead of 20; four more failed).
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 2 )))
# WERROR=ON makes every compiler warning an error (CI sets it).
WERROR ?= OFF

.PHONY: deps configure build test tsan-build tsan tsan-all bench-build bench run clean

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DRUVO_WERROR=$(WERROR)

configure: $(BUILD)/build.ninja

build: deps configure
	ninja -C $(BUILD) -j $(JOBS)

# The tests start python3 many times: from the interpreter's own
# directory, not through a version manager's shim (a second or more each).
PYTHON_DIR = $(shell python3 -c 'import os, sys; print(os.path.dirname(sys.executable))')

test: build
	PATH="$(PYTHON_DIR):$$PATH" ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 600

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DRUVO_TSAN=ON -DRUVO_WEB=OFF -DRUVO_WERROR=$(WERROR)

# ThreadSanitizer build of the packages whose tests exercise concurrency
# (those marked TSAN in their CMakeLists.txt): only their test binaries and
# what these link are built. `tsan` (CI) builds and runs the core set
# (RUVO_TSAN_CORE in cmake/ruvo.cmake), `tsan-all` every TSAN package.
TSAN_RUN = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600

tsan-build: deps $(TSAN_BUILD)/build.ninja
	ninja -C $(TSAN_BUILD) -j $(JOBS) tsan_core_tests

tsan: tsan-build
	$(TSAN_RUN) -L tsan_core

tsan-all: deps $(TSAN_BUILD)/build.ninja
	ninja -C $(TSAN_BUILD) -j $(JOBS) tsan_tests
	$(TSAN_RUN) -L tsan

# Builds the server and runs a complete instance in $(BUILD)/run/ (console,
# API, and the try-out peers when no cluster is configured; scripts/run.sh),
# so its data and logs stay under $(BUILD): make run ARGS="-debug".
run: deps configure
	ninja -C $(BUILD) -j $(JOBS) ruvo
	RUVO_BIN=$(abspath $(BUILD))/ruvo RUVO_RUN_DIR=$(abspath $(BUILD))/run exec sh scripts/run.sh $(ARGS)

# Every benchmark binary (CI builds them without running them); `bench`
# builds and runs them (bench/run.sh).
bench-build: build
	ninja -C $(BUILD) -j $(JOBS) ruvo_benchmarks

bench: bench-build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
