# Front door: `make run` starts a host session, `make test` builds and runs every test.
BUILD_DIR ?= build
PROJECT ?= $(HOME)/VelmoraProject
CTEST_ARGS ?=
# BUILD_TYPE (RelWithDebInfo when first configured) and WERROR=ON (every compiler warning an
# error, as CI builds) reach CMake only when given, so a later `make run` keeps what the build
# folder was last configured with instead of rebuilding everything for a changed flag.
BUILD_TYPE ?=
WERROR ?=
CMAKE_FLAGS = $(if $(BUILD_TYPE),-DCMAKE_BUILD_TYPE=$(BUILD_TYPE)) \
  $(if $(WERROR),-DVELMORA_WERROR=$(WERROR))

# Parallel jobs: one a core, as long as every job has room for our heaviest compile step (below
# 1.2 GB) plus the linker's share in the memory that is free now; JOBS=N overrides it. Tests need
# far less (the largest, a host with its window, stays under 400 MB), so ctest takes one a core
# within the same kind of bound, and follows JOBS when that is given.
CORES := $(shell nproc)
MEM_AVAILABLE_KB := $(shell awk '/^MemAvailable:/ { print $$2 }' /proc/meminfo)
fit = $(shell n=$$(( $(MEM_AVAILABLE_KB) / $(2) )); [ $$n -gt $(1) ] && n=$(1); \
  [ $$n -lt 1 ] && n=1; echo $$n)
JOBS ?= $(call fit,$(CORES),1500000)
CTEST_JOBS ?= $(if $(filter command line environment,$(origin JOBS)),$(JOBS),$(call fit,$(CORES),400000))

.PHONY: setup configure build test test-asan test-tsan run fuzz bench clean format

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(CTEST_JOBS) $(CTEST_ARGS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer, or ThreadSanitizer;
# each test carries the sanitizers' settings (and suppressions) itself.
test-asan: setup
	@cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=address,undefined > /dev/null
	@cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	@cd $(BUILD_DIR)-asan && ctest --output-on-failure -j $(CTEST_JOBS) $(CTEST_ARGS)

test-tsan: setup
	@cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=thread > /dev/null
	@cmake --build $(BUILD_DIR)-tsan -j $(JOBS)
	@cd $(BUILD_DIR)-tsan && ctest --output-on-failure -j $(CTEST_JOBS) $(CTEST_ARGS)

# Only what it runs: the host, and the editor extension beside it (no tests, no benchmarks).
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora-host velmora
	@mkdir -p "$(PROJECT)"
	@$(BUILD_DIR)/bin/velmora-host --headless --offline --project "$(PROJECT)"

fuzz: setup
	@bash fuzz/run.sh $(FUZZ_SECONDS)

bench: build
	@bash bench/run.sh $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR)
