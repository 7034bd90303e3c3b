# A thin wrapper around CMake and Ninja. `make test` sets up everything it
# needs on a Debian 12 machine, builds into build/ and runs every test.

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
CLANG_BUILD ?= build-clang
# Seconds each fuzz target runs in `make fuzz`; the targets run side by side.
FUZZ_SECONDS ?= 60
# Completed rounds of the long soak in `make soak`, on each form of the
# scenario's tables named in SOAK_TABLES (distinct, repeating or both).
SOAK_ROUNDS ?= 2000
SOAK_TABLES ?= both
JOBS       ?= $(shell nproc)
# Warnings are errors in CI.
WERROR     := $(if $(CI),ON,OFF)

# What building and running the host program and the plug-in needs: the
# build tools, the libraries they link and scdoc for the manual pages.
DEMO_DEPS := cmake ninja-build g++ pkg-config libjsoncpp-dev libboost-dev libsqlite3-dev \
             libcli11-dev libmicrohttpd-dev libmosquitto-dev libsystemd-dev libzstd-dev scdoc
# The rest is for the tests (the test framework, the real programs they
# drive), the benchmarks and the package.
DEPS := $(DEMO_DEPS) libboost-date-time-dev libgtest-dev libgmock-dev libbenchmark-dev \
        ser2net nut-client prometheus mosquitto mosquitto-clients dpkg-dev systemd man-db \
        bash-completion tmux lintian python3-nut libnutclient-dev \
        curl iproute2

# Only `make test-integration` needs these: a real browser with a font
# for Chinese text.
INTEGRATION_DEPS := chromium fonts-wqy-microhei

# Only `make fuzz` and `make test-clang` need these.
FUZZ_DEPS := clang-14 libclang-rt-14-dev
# Only `make format-check` needs this.
FORMAT_DEPS := clang-format

CONFIGURE = cmake -S . -G Ninja -Wno-dev -DRYV_WERROR=$(WERROR)

.PHONY: all deps demo-deps fuzz-deps configure build install package test test-integration test-asan test-clang format-check demo bench fuzz soak crash-test clean

all: build

deps:
	@scripts/ensure-deps.sh $(DEPS)

demo-deps:
	@scripts/ensure-deps.sh $(DEMO_DEPS)

fuzz-deps: deps
	@scripts/ensure-deps.sh $(FUZZ_DEPS)

# No benchmarks here: `make bench` builds them, and `make test-clang` too.
# The tests on, even in a tree that `make demo` configured without them.
configure: deps
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYV_TESTS=ON -DRYV_BENCH=OFF

build: configure
	cmake --build $(BUILD)

# The programs, the plug-in, the service and the manual into PREFIX (under
# DESTDIR when given): make install PREFIX=/usr DESTDIR=/tmp/stage
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package of the same, for /usr: $(BUILD)/ryvhost_VERSION_ARCH.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# Everything but the tests with a real browser (test-integration).
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE integration

# The tests that drive real outside programs too heavy for every `make
# test`: a Prometheus server scraping the host, the dashboard in headless
# Chromium, a fleet of 20 hosts of 25 units on one MQTT broker.
test-integration: build
	@scripts/ensure-deps.sh $(INTEGRATION_DEPS)
	ctest --test-dir $(BUILD) --output-on-failure -L integration

# The same tests built with clang, which warns about other things than gcc,
# and the benchmarks (built, not run), so that they keep compiling.
test-clang: fuzz-deps
	CXX=clang++-14 $(CONFIGURE) -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYV_BENCH=ON
	cmake --build $(CLANG_BUILD)
	ctest --test-dir $(CLANG_BUILD) --output-on-failure -j $(JOBS)

# Every C++ file as .clang-format has it.
FORMATTED = $(shell git ls-files '*.cpp' '*.h' '*.inl')
format-check:
	@scripts/ensure-deps.sh $(FORMAT_DEPS)
	clang-format --dry-run --Werror $(FORMATTED)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer; any
# report fails the run.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
test-asan: deps
	$(CONFIGURE) -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DRYV_SANITIZE=ON
	cmake --build $(ASAN_BUILD)
	$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The host on its embedded default: one NXR unit on the built-in simulator
# for two turns of its scenario (24 s), in which values hold near nominal and
# one status alarm is raised and cleared, while NUT clients may read it on
# 127.0.0.1:3493 and a browser on http://127.0.0.1:8080/; then what the
# history (the last turn) and the alarm log hold. It runs in build/demo, which starts empty each time.
# A busy port (a NUT server or a web server of the machine's) is passed over
# for a free one near it, which the host names as it starts;
# DEMO_NUT_PORT=PORT and DEMO_HTTP_PORT=PORT ask for others.
# DEMO_CONFIG=FILE runs that site configuration instead, with its history in
# build/demo all the same (examples/demo-mode5.json: limits on the battery
# voltage raised and recovered).
# It installs only DEMO_DEPS, none of the test packages (whose servers
# Debian starts as services on a machine that runs systemd), and configures
# build/ without the tests and benchmarks unless it is configured already.
DEMO_DIR    := $(abspath $(BUILD))/demo
DEMO_ROUNDS := 48
DEMO_SHOWN  := 24
DEMO_CONFIG :=
DEMO_NUT_PORT :=
DEMO_HTTP_PORT :=
demo: demo-deps
	@test -f $(BUILD)/CMakeCache.txt || $(CONFIGURE) -B $(BUILD) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYV_TESTS=OFF -DRYV_BENCH=OFF
	cmake --build $(BUILD) --target ryvhost nxr
	rm -rf $(DEMO_DIR) && mkdir -p $(DEMO_DIR)
	cd $(DEMO_DIR) && ../bin/ryvhost run --rounds $(DEMO_ROUNDS)$(if $(DEMO_CONFIG), --config $(abspath $(DEMO_CONFIG)) --db ryvhost.db)$(if $(DEMO_NUT_PORT), --nut-port $(DEMO_NUT_PORT))$(if $(DEMO_HTTP_PORT), --http-port $(DEMO_HTTP_PORT))
	cd $(DEMO_DIR) && ../bin/ryvhost history -n $(DEMO_SHOWN)
	cd $(DEMO_DIR) && ../bin/ryvhost alarms

# Every benchmark, built in Release into its own tree, run one after the
# other; the figures go to standard output. BENCH_ARGS is passed to each
# program (e.g. BENCH_ARGS=--benchmark_filter=Round).
BENCH_PROGRAMS := bench_plugin bench_codec bench_host bench_line bench_history \
  bench_history_storage
bench: deps
	$(CONFIGURE) -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DRYV_TESTS=OFF -DRYV_BENCH=ON
	cmake --build $(BENCH_BUILD)
	@for b in $(BENCH_PROGRAMS); do \
	  echo "== $$b"; $(BENCH_BUILD)/bin/$$b $(BENCH_ARGS) || exit 1; \
	done

# Every fuzz target under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, FUZZ_SECONDS each, from the seed corpora in
# fuzz/corpus/. A crash or a broken invariant fails the run and leaves the
# input in $(FUZZ_BUILD)/artifacts/; keep it in fuzz/regressions/<target>/.
fuzz: fuzz-deps
	CC=clang-14 CXX=clang++-14 $(CONFIGURE) -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRYV_FUZZ=ON -DRYV_FUZZ_NO_CHECKSUM=ON -DRYV_TESTS=OFF -DRYV_BENCH=OFF
	cmake --build $(FUZZ_BUILD) --target fuzzers
	fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The long fault-injection soak, in the sanitizer build so that LeakSanitizer
# checks its end, on distinct table entries and then on repeating ones, then
# the full crash test. Memory is measured from round 1300 of each, once
# SQLite's page cache (2 MB) has filled with the history; from there on the
# heap outside SQLite may not grow by more than 4 kB.
soak: deps
	$(CONFIGURE) -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DRYV_SANITIZE=ON
	cmake --build $(ASAN_BUILD) --target ryv-soak ryv-crash-test
	$(ASAN_ENV) $(ASAN_BUILD)/bin/ryv-soak --rounds $(SOAK_ROUNDS) --tables $(SOAK_TABLES) \
	  --warm-up 1300 --max-growth 4096
	$(ASAN_ENV) $(ASAN_BUILD)/bin/ryv-crash-test

# ryvhost killed with SIGKILL at random moments, 25 times over 200 rounds at
# least, its history checked after every kill.
crash-test: configure
	cmake --build $(BUILD) --target ryv-crash-test
	$(BUILD)/bin/ryv-crash-test

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
