# The two set-up commands: `make demo` and `make test`. Both install what is
# missing (scripts/setup-deps) and build from scratch when needed.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60

.PHONY: all deps build programs build-asan demo test package fuzz clean

all: build

deps:
	@./scripts/setup-deps

# The normal tree's configuration, shared by build and programs.
CONFIGURE_BUILD = cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS)

# The normal tree without its copy of the tests: the programs and benchmarks,
# all that `make demo` and `make test` use of it.
programs: deps
	$(CONFIGURE_BUILD)
	cmake --build build --target quorin_programs -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORIN_SANITIZE=ON -DQUORIN_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)

demo: programs
	./scripts/demo

# The normal build gives the programs and benchmarks; the whole suite runs
# under ASan+UBSan.
test: programs build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The fuzz targets under libFuzzer (clang, ASan+UBSan) in their own build
# directory, each run for FUZZ_SECONDS; `make test` replays their corpora.
fuzz:
	@./scripts/setup-deps fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUORIN_FUZZ=ON -DQUORIN_SANITIZE=ON -DQUORIN_TESTS=OFF -DQUORIN_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-fuzz --target quorin_fuzz_targets -j $(JOBS)
	JOBS=$(JOBS) ./scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

# The Debian package: build/quorin_<version>_<arch>.deb
package: build
	cd build && cpack -G DEB

clean:
	rm -rf build build-asan build-fuzz
