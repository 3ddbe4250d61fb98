# The two commands of the README: `make run` and `make test`; `make bench` for the figures.
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: deps build build-asan run test test-unit test-asan test-e2e bench format clean

deps:
	scripts/install-deps

build: deps
	cmake --preset default >/dev/null
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build build-asan -j $(JOBS)

run: build
	build/tekamo

test-unit: build
	cd build && ctest $(CTEST_FLAGS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS)

# Browser tests: Debian's Chromium driven by playwright-core against build/tekamo-test-server.
test-e2e: build node_modules/.package-lock.json
	cmake --build build -j $(JOBS) --target tekamo-test-server
	node --test tests/e2e/

# npm ci rewrites node_modules whenever the committed lock file is newer than the install.
node_modules/.package-lock.json: package.json package-lock.json
	npm ci --no-audit --no-fund --loglevel=error

# The browser suite runs after both ctest suites, also under make -j.
test: test-unit test-asan
	$(MAKE) --no-print-directory test-e2e

bench: deps
	cmake --preset bench >/dev/null
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

format:
	find common detect store vault shell ai backup config platform app tools tests bench \
	  \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-bench
