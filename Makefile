# The two commands of the README: `make run` and `make test`; `make bench` for the figures,
# `make install` to install the program, `make soak` for the long run under random use.
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: deps build build-asan build-tsan run install test test-unit test-asan test-tsan test-e2e test-gui soak bench format clean

deps:
	scripts/install-deps

build: deps
	cmake --preset default -DBUILD_TESTING=ON >/dev/null
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build build-asan -j $(JOBS)

build-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build build-tsan -j $(JOBS)

# Only the program is built; it runs as the user who asked, also under sudo.
run: deps
	cmake --preset default -DBUILD_TESTING=OFF >/dev/null
	cmake --build build -j $(JOBS) --target tekamo
	scripts/run-as-user build/tekamo

# Into PREFIX (default /usr/local, as cmake's), under DESTDIR when given.
PREFIX ?= /usr/local
install: deps
	cmake --preset default -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build build -j $(JOBS) --target tekamo
	DESTDIR="$(DESTDIR)" cmake --install build

# The desktop tests (label gui) run on their own, after everything else.
test-unit: build
	scripts/check-layers
	cmake --build build -j $(JOBS) --target layer-check
	cd build && ctest $(CTEST_FLAGS) -LE gui

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS) -LE gui

# The worker pools, timers and background jobs under ThreadSanitizer: the unit and driver tests.
# Not part of `make test`: a Debug build under it runs several times slower than the others.
test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest $(CTEST_FLAGS) -LE gui

# Browser tests: Debian's Chromium driven by playwright-core against build/tekamo-test-server.
test-e2e: build node_modules/.package-lock.json
	cmake --build build -j $(JOBS) --target tekamo-test-server
	node --test tests/e2e/

# npm ci rewrites node_modules whenever the committed lock file is newer than the install.
node_modules/.package-lock.json: package.json package-lock.json
	npm ci --no-audit --no-fund --loglevel=error

# Desktop tests: build's tekamo under Xvfb with openbox, one display per test.
test-gui: build
	cd build && ctest -L gui --output-on-failure

# The browser suite runs after both ctest suites, also under make -j; the desktop suite last,
# so the run ends with its ctest summary.
test: test-unit test-asan
	$(MAKE) --no-print-directory test-e2e
	$(MAKE) --no-print-directory test-gui

# A few minutes of random use of the real program under Xvfb; not part of `make test`.
SOAK_SECONDS ?= 240
soak: build
	tests/soak/soak.sh build/tekamo-gui-driver $(SOAK_SECONDS)

bench: deps node_modules/.package-lock.json
	cmake --preset bench >/dev/null
	cmake --build build-bench -j $(JOBS) --target benches
	@for b in build-bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done
	@echo "== bench/startup_bench.sh"; bench/startup_bench.sh build-bench/tekamo
	@echo "== bench/hotkey_latency.sh"; bench/hotkey_latency.sh build-bench/tekamo-gui-driver
	@echo "== bench/idle_cpu.sh"; bench/idle_cpu.sh build-bench/tekamo
	@echo "== bench/page_bench.mjs"; node bench/page_bench.mjs build-bench

format:
	find common ipc detect store vault net shell ai backup config platform app tools tests bench \
	  \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-tsan build-bench
