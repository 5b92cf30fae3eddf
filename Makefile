# Thin driver over CMake.  `make demo` builds and runs the system on this
# machine; `make test` builds and runs every test, also under the sanitizers.

JOBS    ?= $(shell nproc)
PACKAGES = cmake ninja-build g++ libgtest-dev libbenchmark-dev libssl-dev libmotif-dev libxt-dev libx11-dev libpng-dev xvfb mpich

.PHONY: all deps build test test-release test-sanitize test-tsan test-fuzz bench bench-e2e crash-campaign fault-campaign demo demo-programs install clean

all: build

# Install whatever of the build's packages is missing (Debian).
deps:
	@missing=""; for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q $$missing; \
	fi

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQW_SANITIZE=ON

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQW_TSAN=ON

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test: deps test-release test-sanitize test-tsan test-fuzz

test-release: build
	ctest --test-dir build -j $(JOBS) --output-on-failure

test-sanitize: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j $(JOBS) --output-on-failure

# The threaded families again under ThreadSanitizer.
TSAN_LABELS = acct thread trans security daemon startd cm schedd master commands util config log model record stream
test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan -j $(JOBS) --output-on-failure -L '$(subst $() ,|,$(TSAN_LABELS))'

# The libFuzzer targets of tests/fuzz, FUZZ_SECONDS each, when clang is
# installed (a configuration of their own: the main build is g++).
FUZZ_SECONDS ?= 15
build-fuzz/build.ninja:
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_COMPILER=clang -DQW_FUZZ=ON -DQW_BENCH=OFF
test-fuzz:
	@if command -v clang++ >/dev/null 2>&1; then \
	  $(MAKE) --no-print-directory build-fuzz/build.ninja && cmake --build build-fuzz -j $(JOBS) && \
	  scripts/run_fuzzers.sh $(CURDIR)/build-fuzz $(FUZZ_SECONDS); \
	else echo "clang++ is not installed: the fuzz targets are not run"; fi

bench: build crash-campaign bench-e2e
	@for b in build/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

# The scheduling daemon's long crash campaign: 10,000 submissions from 15
# clients while the daemon is killed 20 times.
crash-campaign: build
	build/tests/schedd/test_schedd --gtest_also_run_disabled_tests --gtest_filter='ScheddCrash.DISABLED_*:RoadCrash.DISABLED_*'

# Each daemon (central manager, scheduling daemon, node daemon, starter)
# killed 10 times at random moments during a run of 2,000 jobs.
fault-campaign: build
	build/tests/schedd/test_schedd --gtest_also_run_disabled_tests --gtest_filter='FaultCampaign.DISABLED_*'

# The whole road's throughput, latency, submissions and scheduling under
# load, on this host (bench/e2e); E2E_FILTER picks some (e.g.
# E2E_FILTER='*Latency*'), E2E_LAYOUT the layout of the submission and
# layout figures (e.g. 100x2), E2E_RECORD a file the dated figures go to.
E2E_FILTER ?= *
bench-e2e: build
	build/bench/e2e/bench_e2e_road $(if $(E2E_LAYOUT),--layout=$(E2E_LAYOUT)) $(if $(E2E_RECORD),--record=$(E2E_RECORD)) \
	  --gtest_filter='E2E.$(E2E_FILTER)'

# Every program a user or an administrator runs, and nothing else of the
# build (no tests, no benchmarks): the daemons, the starter and its tools,
# the user proxy, the commands and the monitor (CMake's target "programs").
demo-programs: deps build/build.ninja
	@echo "== building every program of the system: the first build compiles about 350 files, a few minutes"
	@echo "   of processor time (about two minutes with 8 jobs on a 15-core machine); later builds only what changed"
	cmake --build build -j $(JOBS) --target programs

# Puts every program in $(PREFIX)/bin and the shared libraries they load in
# $(PREFIX)/lib: one directory of programs, the configuration's BIN.
PREFIX ?= /usr/local
install: demo-programs
	cmake --install build --prefix $(PREFIX) --strip

# Starts a one-machine cluster from etc/ in a fresh directory and shows it.
demo: demo-programs
	scripts/demo.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz
