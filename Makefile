# Entry points for people and CI. Each build kind has its own directory, so a
# sanitizer or fuzzer build never disturbs the normal one.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
FUZZ_SECONDS ?= 30
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps build test test-sanitize test-busy fuzz bench bench-http soak clean run install \
	install-check format format-check

# `make run`: the example configuration (examples/) on 127.0.0.1:8080 in the
# foreground, logging to the terminal; logs, PID file and run folders under
# RUN_DIR. Extra options through RUN_ARGS, e.g. RUN_ARGS=--listen-port=9090.
RUN_DIR ?= $(BUILD)/run
RUN_ARGS ?=
# `make install`: PREFIX/bin/qorin and PREFIX/lib/qorin/ (stripped), the
# systemd unit in PREFIX/lib/systemd/system, the manual pages, the guide and
# the examples under PREFIX/share, and the example configuration in
# /etc/qorin (or the folder that the environment variable QORIN_CONFIG_DIR
# names), only when that folder does not exist yet: a later install leaves
# it as it is; everything under DESTDIR when given. It
# builds, in its own directory INSTALL_BUILD, only the program and the
# libraries it links, in the Release configuration: no test is built.
PREFIX ?= /usr/local
DESTDIR ?=
INSTALL_BUILD ?= build-install

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

# Any report of AddressSanitizer or UndefinedBehaviorSanitizer ends the
# test program with a failure (-fno-sanitize-recover plus halt_on_error).
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORIN_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest $(CTEST_FLAGS)

# The suite on a busy machine: `make test` BUSY_RUNS times with twice as
# many busy loops as cores beside it (scripts/busy-test, which also takes
# test-sanitize or a single command); what failed in each run is listed.
BUSY_RUNS ?= 5
test-busy: deps
	scripts/busy-test -n $(BUSY_RUNS) test

# Each fuzzer runs FUZZ_SECONDS under the sanitizers, starting from its seeds
# (fuzz/seeds/<name>/, optional). Its output goes to build-fuzz/<name>.log and
# a finding (crash input saved as build-fuzz/<name>-crash-*) fails the target;
# the other fuzzers still run first.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQORIN_FUZZ=ON -DQORIN_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@status=0; for f in $(FUZZ_BUILD)/bin/fuzz_*; do \
	  [ -x "$$f" ] || continue; \
	  name=$$(basename $$f); corpus=$(FUZZ_BUILD)/corpus/$$name; mkdir -p $$corpus; \
	  seeds=fuzz/seeds/$${name#fuzz_}; [ -d $$seeds ] || seeds=; \
	  log=$(FUZZ_BUILD)/$$name.log; \
	  echo "== $$name ($(FUZZ_SECONDS)s)"; \
	  if $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 \
	      -artifact_prefix=$(FUZZ_BUILD)/$$name- $$corpus $$seeds >$$log 2>&1; then \
	    tail -n 3 $$log; \
	  else \
	    tail -n 60 $$log; echo "== $$name FAILED (full log: $$log)"; status=1; \
	  fi; \
	done; exit $$status

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORIN_BENCH=ON -DQORIN_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bin/bench_*; do $$b; done

# The service under load: the built program on a loopback port driven by wrk
# at 1, 8 and 64 connections, kept alive and one request per connection,
# beside the floor (bench/floor_http.cpp) and a bare spawn loop, with
# latencies, processor time per request and memory (scripts/bench-http,
# BENCH_SECONDS and BENCH_ROUNDS). It reports; no figure fails it.
bench-http: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORIN_BENCH=ON -DQORIN_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	scripts/bench-http $(BENCH_BUILD)

# The soak test at full size (`make test` runs it short): SOAK_REQUESTS
# requests over SOAK_CONNECTIONS connections; its checks fail the target.
SOAK_REQUESTS ?= 20000
SOAK_CONNECTIONS ?= 64
soak: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target soak_test
	QORIN_SOAK_REQUESTS=$(SOAK_REQUESTS) QORIN_SOAK_CONNECTIONS=$(SOAK_CONNECTIONS) \
	  $(BUILD)/bin/soak_test

# Every tracked C++ file laid out as .clang-format says: `format-check` fails
# on the first file that differs (CI runs it), `format` rewrites them all.
CLANG_FORMAT ?= clang-format
format-check: deps
	git ls-files -z '*.cpp' '*.h' | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

format: deps
	git ls-files -z '*.cpp' '*.h' | xargs -0 $(CLANG_FORMAT) -i

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(INSTALL_BUILD) build-ci

# The demo serves on this machine as a host: inside a container (a CI runner,
# a development container) the start-up check would otherwise insist on a
# mounted Docker socket for the example's container alias, which then simply
# answers 500 while no engine runs. RUN_CONTAINER=1 restores that check.
RUN_CONTAINER ?= 0
run: build
	@mkdir -p $(RUN_DIR)/log
	exec $(BUILD)/bin/qorin --config examples/qorin.conf \
	  --auth-dir examples/auth.d --alias-dir examples/alias.d \
	  --log-dir $(abspath $(RUN_DIR))/log --pid-file $(abspath $(RUN_DIR))/qorin.pid \
	  --shared-dir $(abspath $(RUN_DIR))/shared/ --app-log "/dev/stdout info plain" \
	  --container $(RUN_CONTAINER) $(RUN_ARGS)

# The options are given even where they are the defaults, so that a cache
# left by another configuration cannot bring tests or sanitizers in. The
# install rules give every folder and file its mode whatever the umask, but
# CMake creates each file as the umask allows before it sets that mode: the
# umask 022 keeps a lax one from opening a file to other accounts meanwhile.
install: deps
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORIN_TESTS=OFF \
	  -DQORIN_SANITIZE=OFF -DQORIN_FUZZ=OFF -DQORIN_BENCH=OFF
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target qorin_main
	umask 022 && DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_BUILD) --prefix $(PREFIX) --strip

# `make install` from a clean copy of the tracked tree into a temporary
# DESTDIR (scripts/check-install): what it built, the installed size and
# time, and the installed service started on loopback with its installed
# configuration. Slow (a Release build from scratch); `make test` covers the
# installed files of the normal build instead.
install-check: deps
	scripts/check-install
