# The project's commands. `make demo` runs the whole flow on an embedded default; `make test` runs
# every test. Both bootstrap first, so a fresh machine needs nothing by hand.
JOBS ?= $(shell nproc)
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize

.PHONY: all bootstrap build test test-sanitize check-m32 demo bench clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: bootstrap
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUEUE_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The module's sources compile for 32 bits, so the frozen host layouts are checked by their asserts.
check-m32: bootstrap
	@scripts/check-m32

demo: build
	@scripts/demo

bench: build
	@$(BUILD)/bin/recman_bench

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
