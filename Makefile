# The project's commands. `make demo` runs the whole flow on an embedded default; `make test` runs
# every test. Both bootstrap first, so a fresh machine needs nothing by hand.
JOBS ?= $(shell nproc)
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan

PREFIX ?= /usr/local
PACKAGE_BUILD ?= build-package

CRASH_BUILD ?= build-crash
FUZZ_BUILD ?= build-fuzz
CRASH_TRIALS ?= 100
# full, batched, or both ("full batched"): the record manager's durability in the crash trials.
CRASH_DURABILITY ?= full
# What ends or hinders the crash trials' runs: kill (SIGKILLs), power-cut (the data's volume loses
# its page cache), full-disk (the tables' volume fills up); the last two need root and a loop
# device, and say so and pass where there is none.
CRASH_MODES ?= kill power-cut full-disk
FUZZ_SECONDS ?= 300
SOAK_SECONDS ?= 600
# The Debian python3 that bootstrap installs (its sqlite3 module reads the table files).
PYTHON ?= /usr/bin/python3

.PHONY: all bootstrap configure build test test-sanitize test-tsan check-m32 demo bench kill-trial install package \
  crash-runtime crash-test fuzz soak clean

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

# The whole suite under ThreadSanitizer; with TSAN_PARTS (folders of tests/, such as "recman host
# service"), only those folders' tests, and only what they run is built. Every report, also one
# from a program a test starts, lands in tsan-reports/ and fails the target.
TSAN_PARTS ?=
empty :=
space := $(empty) $(empty)
TSAN_TARGETS = $(if $(strip $(TSAN_PARTS)),$(addprefix --target tests-,$(TSAN_PARTS)) --target runtime)
TSAN_LABELS = $(if $(strip $(TSAN_PARTS)),-L '^($(subst $(space),|,$(strip $(TSAN_PARTS))))$$')
test-tsan: bootstrap
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUEUE_TSAN=ON >/dev/null
	@$(CMAKE_BUILD) $(TSAN_BUILD) -j $(JOBS) $(TSAN_TARGETS)
	@rm -rf $(TSAN_BUILD)/tsan-reports && mkdir -p $(TSAN_BUILD)/tsan-reports
	@# die_after_fork=0: the children that record-lock tests fork off a threaded parent start the
	@# record manager's timer thread of their own, which glibc allows and ThreadSanitizer then follows.
	@cd $(TSAN_BUILD) && status=0; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$(CURDIR)/tests/tsan.supp log_path=$(abspath $(TSAN_BUILD))/tsan-reports/report" \
	    ctest --output-on-failure -j $(JOBS) $(TSAN_LABELS) || status=1; \
	  if [ -n "$$(ls tsan-reports)" ]; then cat tsan-reports/*; echo "test-tsan: ThreadSanitizer reports above" >&2; status=1; fi; \
	  exit $$status

# The module's sources compile for 32 bits, so the frozen host layouts are checked by their asserts.
check-m32: bootstrap
	@scripts/check-m32

demo: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS) --target runtime
	@QUEUE_BUILD=$(BUILD) scripts/demo

bench: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS) --target recman_bench recman_postgres_bench pass_bench lock_retry_bench inbound_transaction_bench \
	  purge_bench
	@bench/side_by_side $(BUILD)/bin/recman_bench $(BUILD)/bin/recman_postgres_bench
	@$(BUILD)/bin/pass_bench
	@$(BUILD)/bin/lock_retry_bench
	@$(BUILD)/bin/inbound_transaction_bench
	@$(BUILD)/bin/purge_bench

# The demo's flow under repeated kills of taskhost, longer than the short form in `make test`.
KILL_TRIAL_ROUNDS ?= 60
kill-trial: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS) --target translators_kill_trial
	@KILL_TRIAL_ROUNDS=$(KILL_TRIAL_ROUNDS) $(BUILD)/bin/translators_kill_trial
	@KILL_TRIAL_ROUNDS=$(KILL_TRIAL_ROUNDS) KILL_TRIAL_DURABILITY=batched $(BUILD)/bin/translators_kill_trial

# Proof under faults. crash-test: CRASH_TRIALS trials of SIGKILLs at random moments and at the
# named crash points, the invariants checked after each, in each durability of CRASH_DURABILITY
# (CRASH_DURABILITY=batched, or "full batched" for both) and each mode of CRASH_MODES (the kills
# alone, power cuts, a full disk under the tables: CRASH_MODES=power-cut for one of them).
# fuzz: every fuzz target for FUZZ_SECONDS (clang). soak: writers, receives and scans beside a
# running task for SOAK_SECONDS.
crash-runtime: bootstrap
	@cmake -S . -B $(CRASH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUEUE_CRASH_POINTS=ON >/dev/null
	@$(CMAKE_BUILD) $(CRASH_BUILD) -j $(JOBS) --target runtime fast_clock

crash-test: crash-runtime
	@status=0; for mode in $(CRASH_MODES); do for durability in $(CRASH_DURABILITY); do \
	  $(PYTHON) tests/crash/crash_trials.py --build $(CRASH_BUILD) --trials $(CRASH_TRIALS) \
	    --durability $$durability --mode $$mode || status=1; \
	done; done; exit $$status

fuzz: bootstrap
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUEUE_FUZZ=ON >/dev/null
	@$(CMAKE_BUILD) $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run $(FUZZ_BUILD)

soak: crash-runtime
	@$(PYTHON) tests/soak/soak.py --build $(CRASH_BUILD) --seconds $(SOAK_SECONDS)

# What a laboratory runs, installed under $(PREFIX) (and $(DESTDIR), when given).
install: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS) --target runtime
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package, from a build of its own with Debian's hardening flags and no tests.
package: bootstrap
	@export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	  ldflags="$$(dpkg-buildflags --get LDFLAGS)"; \
	  cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUEUE_TESTS=OFF \
	    -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	    -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$$ldflags" \
	    -DCMAKE_MODULE_LINKER_FLAGS="$$ldflags" >/dev/null
	@$(CMAKE_BUILD) $(PACKAGE_BUILD) -j $(JOBS) --target runtime
	@cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(PACKAGE_BUILD) $(CRASH_BUILD) $(FUZZ_BUILD)
