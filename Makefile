# The front door. Every target installs what it needs first: the package sets
# (scripts/install-deps) that SETS_<target> names, for every target given.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CONFIG ?= examples/tq-vaskory.yml

.PHONY: all deps build test run bench soak sanitize fuzz deb rpm image systemd-test fleet-rehearsal \
	release repro-check cross-test lint tidy clean

all: build

# Each target's sets, its prerequisites' included; `make deps` alone installs
# every set.
SETS_all = build
SETS_build = build
SETS_run = build
SETS_test = build test rpm repo
SETS_lint = lint
SETS_tidy = build tidy
SETS_bench = build bench
SETS_soak = build bench
SETS_sanitize = build test
SETS_fuzz = build fuzz
SETS_deb = build deb
SETS_rpm = build rpm
SETS_image = build image
SETS_systemd-test = build deb systemd repo
SETS_fleet-rehearsal = build fleet
SETS_release = build deb rpm image cross repo
SETS_repro-check = build deb rpm cross repro repo
SETS_cross-test = build cross test
SETS_deps = build lint tidy test bench fuzz deb rpm image systemd fleet cross repro repo

# One run for all the goals, before anything else starts.
SETS = $(or $(sort $(foreach goal,$(or $(MAKECMDGOALS),all),$(SETS_$(goal)))),build)

deps:
	@scripts/install-deps $(SETS)

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tq-vaskory
	$(BUILD)/tq-vaskory -config $(CONFIG)

# bench and soak share one Release build of the executable.
BENCH_CONFIGURE = cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DVASKORY_TESTS=OFF \
	-DVASKORY_BENCH=ON

bench: deps
	$(BENCH_CONFIGURE)
	cmake --build $(BUILD)-bench -j $(JOBS) --target bench tq-vaskory
	$(BUILD)-bench/vaskory_bench
	/usr/bin/python3 bench/load.py $(BUILD)-bench/tq-vaskory
	/usr/bin/python3 bench/bigconfig.py $(BUILD)-bench/tq-vaskory
	/usr/bin/python3 bench/scrape_cost.py $(BUILD)-bench

# A few minutes of reload storms, connection floods, an unread standard output
# and failing reloads of the worst configurations; prints figures, asserts nothing.
soak: deps
	$(BENCH_CONFIGURE)
	cmake --build $(BUILD)-bench -j $(JOBS) --target tq-vaskory
	/usr/bin/python3 bench/soak.py $(BUILD)-bench/tq-vaskory

# AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer, over
# every test but the files labelled packaging (tests/tests.cmake).
sanitize: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DVASKORY_SANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS) \
		-LE packaging
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DVASKORY_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -LE packaging

# Each fuzz target for FUZZ_SECONDS, under ASan and UBSan, JOBS at a time.
fuzz: deps
	CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=Debug -DVASKORY_FUZZ=ON -DVASKORY_STATIC=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	JOBS=$(JOBS) scripts/run-fuzz $(BUILD)-fuzz $(FUZZ_SECONDS)

deb: build
	scripts/build-deb $(BUILD)

# The RPM of the same executable, for RHEL-family hosts.
rpm: build
	scripts/build-rpm $(BUILD)

# The container image localhost/tq-vaskory, with podman.
image: build
	scripts/build-image $(BUILD)

# The package under a real systemd booted in scratch Debian 12 and 13 roots
# (root; the first run fetches those roots), and a rehearsed rollout over
# FLEET instances watched by Prometheus (root): one server up to 500, shards
# and a global server beyond; FLEET_ARGS passes more (--global remote-write,
# --shards N, --interval SECONDS). Neither is part of make test.
FLEET ?= 100
FLEET_ARGS ?=

# systemd-test installs the package from a signed repository and upgrades it
# to $(BUILD)-next: the same commit a minute later (SOURCE_DATE_EPOCH in the
# build's environment wins over the commit's time), so a newer version.
systemd-test: deb
	cmake -S . -B $(BUILD)-next -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKORY_TESTS=OFF
	SOURCE_DATE_EPOCH=$$(( $$(sed -n 's/^epoch=//p' $(BUILD)/tq-vaskory.buildinfo) + 60 )) \
		cmake --build $(BUILD)-next -j $(JOBS) --target tq-vaskory
	scripts/build-deb $(BUILD)-next
	scripts/systemd-test $(BUILD) $(BUILD)-next

fleet-rehearsal: build
	scripts/fleet-rehearsal $(BUILD) $(FLEET) $(FLEET_ARGS)

# Releases: the architectures, and what cross-test runs under qemu-user.
ARCHES ?= amd64 arm64 armhf
ARCH ?= arm64
E2E ?= cli service endpoint http_limits robustness
RELEASE_ENV = ARCHES="$(ARCHES)" JOBS=$(JOBS) BUILD_PREFIX=$(CURDIR)/$(BUILD)-release

# dist/: for each of ARCHES the stripped static executable, its tarball, its
# .deb and .rpm and the SPDX bill of materials; the image of all of them
# under one manifest list; dist/repo/, the APT and DNF repositories, signed
# with the key of the GnuPG home VASKORY_GNUPGHOME names (VASKORY_SIGNING_KEY
# picks one of several), whose host files name VASKORY_REPOSITORY_URL (a
# placeholder without it); SHA256SUMS. Built in $(BUILD)-release-ARCH.
# Without a key there are no repositories, and the release says so;
# UNSIGNED_REPOSITORIES=yes writes them unsigned, as dist/repo-unsigned/.
UNSIGNED_REPOSITORIES ?= no
release: deps
	$(RELEASE_ENV) scripts/release $(if $(filter yes,$(UNSIGNED_REPOSITORIES)),--unsigned-repositories) dist

# The release built twice in other directories, as another user, with another
# umask, time zone and locale, compared byte for byte (diffoscope on a difference).
repro-check: deps
	ARCHES="$(ARCHES)" JOBS=$(JOBS) REPRO_DIR=$(CURDIR)/$(BUILD)-repro scripts/repro-check

# The release executable of ARCH through the E2E test files: their ctest
# entries run it under the emulator its toolchain file names (qemu-user).
empty :=
E2E_TESTS = ^e2e_($(subst $(empty) ,|,$(strip $(E2E))))$$
cross-test: deps
	$(foreach name,$(E2E),$(if $(wildcard tests/e2e/test_$(name).py),,\
		$(error cross-test: no test file tests/e2e/test_$(name).py)))
	JOBS=$(JOBS) scripts/release-build $(ARCH) $(CURDIR)/$(BUILD)-release-$(ARCH) -DVASKORY_E2E=ON
	cd $(BUILD)-release-$(ARCH) && ctest --output-on-failure --no-tests=error -j $(JOBS) \
		-R '$(E2E_TESTS)'

lint: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# clang-tidy with the checks of .clang-tidy over src/, any finding an error.
# It reads the compile commands of a build directory that is configured, never
# built. clang 14 is told that Asio's coroutines run on libstdc++'s <coroutine>
# (Boost 1.74 looks for <experimental/coroutine> under clang), and to pass over
# the GCC-only warning flags.
TIDY_FLAGS = --quiet --warnings-as-errors='*' -extra-arg=-Wno-unknown-warning-option \
	-extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT=1 -extra-arg=-DBOOST_ASIO_HAS_STD_COROUTINE=1

tidy: deps
	cmake -S . -B $(BUILD)-tidy -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKORY_TESTS=OFF \
		-DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
	git ls-files 'src/*.cpp' | xargs -P $(JOBS) -n 1 clang-tidy -p $(BUILD)-tidy $(TIDY_FLAGS)

clean:
	rm -rf $(BUILD) $(BUILD)-next $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-bench $(BUILD)-release-* \
		$(BUILD)-repro $(BUILD)-tidy dist
