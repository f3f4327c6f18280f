# Front door: `make demo` and `make test` do all the set-up on a fresh machine.
BUILD ?= build
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all build test asan tsan demo bench fuzz install package format clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# The suite again under address and undefined-behaviour sanitizers.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DPURGIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# The walk's and the read-ahead stage's tests under the thread sanitizer,
# every report fatal.
tsan:
	cmake -S . -B build-tsan -DPURGIX_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-tsan -j $(JOBS) --target tests_search purgix purgix-db
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" build-tsan/tests_search \
		--gtest_filter='WalkTest.*:ReadAheadTest.*'
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" bash tests/e2e/readahead_jobs_test.sh build-tsan

demo: build
	bash samples/demo.sh $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

# Each fuzz target for a bounded time (FUZZ_SECONDS each).
fuzz:
	bash tests/fuzz/run.sh

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	cd $(BUILD) && cpack -G DEB

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan
