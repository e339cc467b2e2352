# Front door: `make run` starts a host session, `make test` builds and runs every test.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
PROJECT ?= $(HOME)/VelmoraProject
CTEST_ARGS ?=

.PHONY: setup configure build test run fuzz bench clean format

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: build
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
