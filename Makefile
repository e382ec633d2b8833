# Thin wrapper over CMake. Every entry point first installs missing Debian packages.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test bench install package clean

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	@bash tools/run-demo.sh $(BUILD_DIR)

test: build
	@bash tools/run-tests.sh $(BUILD_DIR)

bench: build
	@$(BUILD_DIR)/bin/kelvora_bench

install: build
	@bash tools/install-bundles.sh $(BUILD_DIR)

package: build
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null && ls -1 "$$PWD"/package/*.deb

clean:
	@rm -rf $(BUILD_DIR) $(BUILD_DIR)-*
