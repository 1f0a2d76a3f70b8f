# Korvane: `make test` builds and runs every test; `make run` shows the host's channels live.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
# The builds this Makefile makes treat warnings as errors; a plain cmake build does not.
STRICT = -DKORVANE_WERROR=ON

.PHONY: all deps configure build release test soak peers asan tsan valgrind fuzz bench run serve install clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(STRICT) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Ten minutes of korvane serve scraped 20 times a second: RSS and descriptors flat, every answer
# complete (a benchmark, not part of CI).
soak: build
	bench/serve_soak.py --korvane $(BUILD)/tools/korvane/korvane --seconds 600 --rate 20

# CPU per full scan of every process: the process table against the C floor, top, pidstat, htop,
# ps and psutil, with 1,000 and 2,000 idle processes added (a benchmark, not part of CI).
peers:
	@scripts/install-deps.sh --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target bench_processes
	bench/processes_peers.py --bench build-bench/bench/bench_processes

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	cmake -S . -B build-asan -G Ninja $(STRICT) -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The whole suite again under ThreadSanitizer.
tsan: deps
	cmake -S . -B build-tsan -G Ninja $(STRICT) -DKORVANE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# Every test program under valgrind's memcheck, with the runtime's blocks straight from malloc.
VALGRIND_LOGS = build-valgrind/valgrind-logs
valgrind: deps
	cmake -S . -B build-valgrind -G Ninja $(STRICT) -DKORVANE_PLAIN_MALLOC=ON -DKORVANE_BENCH=OFF
	cmake --build build-valgrind -j $(JOBS)
	@mkdir -p $(VALGRIND_LOGS)
	@find build-valgrind/tests -maxdepth 1 -type f -executable -name 'test_*' | sort | \
	  xargs -P $(JOBS) -I{} sh -c 'log=$(VALGRIND_LOGS)/$$(basename {}).log; \
	    if valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
	         --suppressions=$(CURDIR)/tests/support/valgrind.supp \
	         --errors-for-leak-kinds=definite,indirect {} >$$log 2>&1; then echo "ok   {}"; \
	    else echo "FAIL {} (see $$log)"; tail -40 $$log; exit 255; fi'

# Every libFuzzer target for FUZZ_SECONDS seconds each, under ASan and UBSan, starting from its
# seeds in fuzz/corpus/<target>/ (new inputs go to build-fuzz/corpus/<target>/).
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja $(STRICT) -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS)
	@set -e; for f in build-fuzz/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; echo "== $$f ($(FUZZ_SECONDS)s)"; \
	  name=$${f##*/fuzz_}; mkdir -p build-fuzz/corpus/$$name fuzz/corpus/$$name; \
	  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    "$$f" build-fuzz/corpus/$$name fuzz/corpus/$$name \
	    -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -rss_limit_mb=4096; \
	done

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	@set -e; for b in build-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# Release builds with gcc and with clang, warnings as errors, and their tests.
release: deps
	@set -e; for cc in gcc:g++ clang:clang++; do dir=build-release-$${cc%%:*}; \
	  cmake -S . -B $$dir -G Ninja $(STRICT) -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=OFF \
	    -DCMAKE_C_COMPILER=$${cc%%:*} -DCMAKE_CXX_COMPILER=$${cc##*:}; \
	  cmake --build $$dir -j $(JOBS); \
	  ctest --test-dir $$dir --output-on-failure -j $(JOBS); done

# Builds only the command, then shows five intervals of the host's report.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target korvane_tool
	$(BUILD)/tools/korvane/korvane sample --interval 1s --count 5

# Builds only the command, then serves the host's channels to Prometheus until Ctrl-C.
LISTEN ?= 127.0.0.1:9464
serve: configure
	cmake --build $(BUILD) -j $(JOBS) --target korvane_tool
	$(BUILD)/tools/korvane/korvane serve --listen $(LISTEN)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build build-release-gcc build-release-clang build-asan build-tsan build-valgrind build-fuzz build-bench
