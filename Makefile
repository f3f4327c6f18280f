# Front door: `make demo` and `make test` do all the set-up on a fresh machine.
BUILD ?= build
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
# DEPS=no leaves the packages to you (a machine set up by other means).
DEPS ?= yes

.PHONY: all deps build test asan tsan demo bench fuzz install uninstall package format clean

all: build

# What the target in hand needs of Debian's packages, installed when missing
# (scripts/install-deps holds the list). A target sets its own group, and the
# group reaches this rule through the target's prerequisites.
DEPS_GROUP = build
test: DEPS_GROUP = test
package: DEPS_GROUP = package
bench: DEPS_GROUP = bench
deps:
ifneq ($(DEPS),no)
	@bash scripts/install-deps $(DEPS_GROUP)
endif

GTEST_HINT = make test needs GoogleTest: apt-get install libgtest-dev googletest

# CMake writes its cache even when the configure fails, and a cache is what
# tells this rule the directory is ready. So a failed configure takes its
# cache with it, and a directory it made itself goes altogether: the next
# `make` configures afresh instead of building on a half-made tree.
$(BUILD)/CMakeCache.txt: | deps
	@echo "cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)"
	@new=; [ -d "$(BUILD)" ] || new=1; \
	cmake -S . -B "$(BUILD)" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) || { \
	    if [ -n "$$new" ]; then rm -rf "$(BUILD)"; else rm -f "$(BUILD)/CMakeCache.txt"; fi; \
	    echo "make: the configure failed; $(BUILD) is left unconfigured" >&2; \
	    bash scripts/install-deps --check build >&2 || true; exit 1; }

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# A build without GoogleTest has no test suite. Before saying so, the
# configure runs once more, in case GoogleTest was installed since. After
# the run, each test that could not run here is named with its reason
# (CTest itself lists it as skipped, and shows no reason).
test: build
	@if ! grep -qx 'PURGIX_TESTS_BUILT:INTERNAL=ON' "$(BUILD)/CMakeCache.txt"; then \
	    if grep -qx 'PURGIX_TESTS:BOOL=OFF' "$(BUILD)/CMakeCache.txt"; then \
	        echo "make test: the test suite is switched off in $(BUILD) (PURGIX_TESTS=OFF)" >&2; \
	        exit 1; \
	    fi; \
	    cmake "$(BUILD)" >/dev/null 2>&1; \
	    grep -qx 'PURGIX_TESTS_BUILT:INTERNAL=ON' "$(BUILD)/CMakeCache.txt" || \
	        { echo "$(GTEST_HINT)" >&2; exit 1; }; \
	    cmake --build "$(BUILD)" -j $(JOBS); \
	fi
	@echo "cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)"
	@cd $(BUILD) && rm -f Testing/results.xml; \
	    code=0; ctest --output-on-failure -j $(JOBS) --output-junit Testing/results.xml \
	        $(CTEST_FLAGS) || code=$$?; \
	    bash $(CURDIR)/tests/skip-reasons.sh Testing/results.xml; exit $$code

# The suite again under address and undefined-behaviour sanitizers.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DPURGIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# The walk's, the read-ahead stage's and deletion's tests under the thread sanitizer,
# every report fatal; and signals at, and a changing tree under, threaded runs
# of the real program.
tsan:
	cmake -S . -B build-tsan -DPURGIX_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-tsan -j $(JOBS) --target tests_search tests_walk tests_clean purgix purgix-db
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" build-tsan/tests_search --gtest_filter='helpers*'
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" build-tsan/tests_walk
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" build-tsan/tests_clean --gtest_filter='gamefiles_test.*'
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" bash tests/e2e/readahead_jobs_test.sh build-tsan
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" bash tests/e2e/signal_jobs_test.sh build-tsan
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" bash tests/e2e/tree_changed_at_question_test.sh build-tsan
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" ROUNDS=1 bash tests/e2e/changing_tree_stress_test.sh build-tsan

demo: build
	bash samples/demo.sh $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

# Each fuzz target for a bounded time (FUZZ_SECONDS each).
fuzz: DEPS_GROUP = fuzz
fuzz: deps
	bash tests/fuzz/run.sh

# A value as one word for the shell, whatever it holds: a PREFIX may have
# blanks or quotes in it.
shq = '$(subst ','\'',$(1))'

# Each install records what it placed, under the destination it went to
# (DESTDIR and PREFIX), in $(BUILD)/install-records/; uninstall takes the
# same PREFIX and DESTDIR and removes exactly that.
install: build
	cmake --install $(call shq,$(BUILD)) --prefix $(call shq,$(PREFIX))

uninstall:
	@cmake -D $(call shq,PURGIX_BUILD=$(abspath $(BUILD))) -D $(call shq,PURGIX_PREFIX=$(PREFIX)) \
	    -P cmake/install-record.cmake

package: build
	cd $(BUILD) && cpack -G DEB

format: DEPS_GROUP = format
format: deps
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan
