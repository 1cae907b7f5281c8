# make run  : install what is missing, build the program, start the local service stand-in and the
#             program; ARGS="..." passes switches to the program; state is kept between runs.
# make run-fresh : the same from scratch (the kept stand-in state and program settings emptied).
# make test : install what is missing, build, run every test under a private X server.
# make stress : the CI build's whole suite, several rounds with twice as many parallel tests as
#             cores and once held to two cores; lists every test that failed or timed out.
# CI=1 builds with -Werror and AddressSanitizer + UndefinedBehaviorSanitizer into build-ci, with the
#             program's libraries shared so that the hundred test programs stay small on disk.
# TALVEX_TEST_SLOWDOWN=F multiplies every time limit of the tests (their waits and ctest's) by F, a
#             number of at least 1; by default 1, and 2 for the CI build.

PACKAGES := build-essential cmake ninja-build pkg-config qtbase5-dev libqt5x11extras5-dev libqt5svg5-dev \
  libcurl4-openssl-dev libssl-dev openssl libboost-filesystem-dev libboost-thread-dev libboost-date-time-dev \
  libicu-dev libx11-dev libxcb-shm0-dev libdeflate-dev libisal-dev libxtst-dev libxfixes-dev libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth x11-utils x11-xserver-utils xdotool xclip \
  imagemagick trayer openbox xserver-xephyr python3 python3-tk clang libclang-rt-14-dev curl locales

JOBS ?= $(shell nproc)
# The sanitizers make every process two to three times slower, so the CI build's tests get twice the
# time. Only a wait that fails runs to its limit: a green run costs nothing more for it.
SANITIZED_SLOWDOWN := 2
ifeq ($(CI),1)
export TALVEX_TEST_SLOWDOWN ?= $(SANITIZED_SLOWDOWN)
BUILD_DIR ?= build-ci
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DTALVEX_WERROR=ON -DTALVEX_SANITIZE=ON -DTALVEX_SHARED_LIBS=ON
else
BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: all deps configure build run run-fresh test stress fuzz bench install clean

all: build

# One query for all packages: a run with nothing missing goes on at once.
deps:
	@missing=$$(dpkg-query -W -f='$${binary:Package} $${Status}\n' $(PACKAGES) 2>/dev/null | \
	  awk -v wanted="$(PACKAGES)" '/ install ok installed$$/ { sub(/:.*/, "", $$1); ok[$$1] = 1 } \
	    END { n = split(wanted, w, " "); for (i = 1; i <= n; ++i) if (!ok[w[i]]) print w[i] }'); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# Only when the build folder is new or its flags changed: for a changed CMakeLists.txt the build
# step configures again by itself, and a configure run for nothing costs seconds on every make run.
configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || [ "$$(cat $(BUILD_DIR)/.talvex-cmake-flags 2>/dev/null)" != "$(CMAKE_FLAGS)" ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) && echo "$(CMAKE_FLAGS)" > $(BUILD_DIR)/.talvex-cmake-flags; \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what it runs: the program (the stand-in is Python), not the tests and benchmarks.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target talvex-dudaruvovivo
	tools/run.sh $(BUILD_DIR) $(if $(FRESH),--fresh) $(ARGS)

run-fresh:
	$(MAKE) run FRESH=1

SANITIZER_ENV := LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0 \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test: build
	$(SANITIZER_ENV) tools/with-xvfb.sh ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) \
	  --timeout $$(tools/slowdown.sh 300) || { tools/tell-failures.sh $(BUILD_DIR); exit 1; }
ifeq ($(CI),1)
	$(MAKE) fuzz
endif

stress:
	$(MAKE) build CI=1
	TALVEX_TEST_SLOWDOWN=$${TALVEX_TEST_SLOWDOWN:-$(SANITIZED_SLOWDOWN)} tools/stress-tests.sh build-ci

# libFuzzer targets, built with clang; each runs for FUZZ_SECONDS.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_FUZZ=ON \
	  -DTALVEX_TESTS=OFF -DTALVEX_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	tools/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: build
	tools/with-xvfb.sh tools/run-benchmarks.sh $(BUILD_DIR)

install: build
	cmake --install $(BUILD_DIR)

clean:
	rm -rf build build-ci build-fuzz
