# The two set-up commands: `make demo` and `make test`. Both install what is
# missing (scripts/setup-deps) and build from scratch when needed.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan demo test package clean

all: build

deps:
	@./scripts/setup-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORIN_SANITIZE=ON -DQUORIN_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)

demo: build
	./scripts/demo

# The normal build gives the programs; the whole suite runs under ASan+UBSan.
test: build build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The Debian package: build/quorin_<version>_<arch>.deb
package: build
	cd build && cpack -G DEB

clean:
	rm -rf build build-asan
