# The project's commands. `make demo` runs the whole flow on an embedded default; `make test` runs
# every test. Both bootstrap first, so a fresh machine needs nothing by hand.
JOBS ?= $(shell nproc)
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize

.PHONY: all bootstrap configure build test test-sanitize check-m32 demo bench kill-trial clean

all: build

bootstrap:
	@scripts/bootstrap

# cmake's own make is a separate build: it must not inherit this make's flags and chatter.
CMAKE_BUILD = env -u MAKEFLAGS -u MAKELEVEL cmake --build

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: bootstrap
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUEUE_SANITIZE=ON >/dev/null
	@$(CMAKE_BUILD) $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The module's sources compile for 32 bits, so the frozen host layouts are checked by their asserts.
check-m32: bootstrap
	@scripts/check-m32

demo: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS) --target runtime
	@QUEUE_BUILD=$(BUILD) scripts/demo

bench: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS) --target recman_bench pass_bench lock_retry_bench inbound_transaction_bench
	@$(BUILD)/bin/recman_bench
	@$(BUILD)/bin/pass_bench
	@$(BUILD)/bin/lock_retry_bench
	@$(BUILD)/bin/inbound_transaction_bench

# The demo's flow under repeated kills of taskhost, longer than the short form in `make test`.
KILL_TRIAL_ROUNDS ?= 60
kill-trial: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS) --target translators_kill_trial
	@KILL_TRIAL_ROUNDS=$(KILL_TRIAL_ROUNDS) $(BUILD)/bin/translators_kill_trial
	@KILL_TRIAL_ROUNDS=$(KILL_TRIAL_ROUNDS) KILL_TRIAL_DURABILITY=batched $(BUILD)/bin/translators_kill_trial

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
