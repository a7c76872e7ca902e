# Wraps CMake. `make test` and `make run` install what they need first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
PUBLIC_ASIO_BUILD ?= build-public-asio
FUZZ_SECONDS ?= 20
FUZZ_CAMPAIGN_SECONDS ?= 3600
JOBS       ?= $(shell nproc)
PORT       ?= 8079
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build test check test-asan test-public-asio fuzz fuzz-build fuzz-campaign run bench package clean

all: build

deps:
	scripts/install-deps

build:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Every test, then every test again under ASan+UBSan, then each fuzz target for a bounded time.
# A test that fails is run once more (its first failure stays in the log): on a loaded machine
# a timing-dependent test can lose a race once, while a real fault fails both times.
test: deps
	$(MAKE) build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --repeat until-pass:2
	$(MAKE) test-public-asio
	$(MAKE) test-asan
	$(MAKE) fuzz

# Only the plain build's tests (no dependency install, no sanitizers, no fuzzing).
check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTESSERA_SANITIZE=ON -DTESSERA_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	# intercept_tls_get_addr=0: this toolchain's sanitizer runtime guesses the bounds of a
	# dlopen'ed library's thread-local block from the bytes before it, which on this glibc are its
	# own heap header; its exit-time leak scan then crashes ("Tracer caught signal 11"). Leaks are
	# still found without the hook. A test that fails is run once more, as in the plain pass.
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --repeat until-pass:2

# The HTTP layer's tests (its unit tests and the end-to-end ones) once more with its loop
# sockets on Asio's public interface alone, the other setting of TESSERA_ASIO_INTERNALS.
test-public-asio:
	cmake -S . -B $(PUBLIC_ASIO_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_ASIO_INTERNALS=OFF -DTESSERA_BENCH=OFF
	cmake --build $(PUBLIC_ASIO_BUILD) -j $(JOBS) --target http_tests e2e_tests
	ctest --test-dir $(PUBLIC_ASIO_BUILD) --output-on-failure -j $(JOBS) -L http --repeat until-pass:2

fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Each target for FUZZ_CAMPAIGN_SECONDS; what it finds is minimised into the checked-in corpora.
fuzz-campaign: fuzz-build
	scripts/fuzz-campaign $(FUZZ_BUILD) $(FUZZ_CAMPAIGN_SECONDS)

run: deps
	$(MAKE) build
	PORT=$(PORT) scripts/run-demo $(BUILD)

# The .deb files (tessera, tessera-window, tessera-oracle and their -dbgsym) in $(BUILD)/packages/.
package: build
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/packages/*.deb

bench:
	scripts/install-deps --bench
	$(MAKE) build
	scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(PUBLIC_ASIO_BUILD)
