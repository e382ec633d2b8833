# Thin wrapper over CMake. Every entry point first installs missing Debian packages.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# What `make build` and `make test` build besides the product: the test suite, the benchmarks
# and the JUCE test host.
WITH_TESTS = -DKELVORA_TESTS=ON -DKELVORA_BENCH=ON -DKELVORA_VST3_HOST=ON

.PHONY: all deps configure build demo test bench install package clean

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(WITH_TESTS) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo needs only the kelvora tool and the plug-in bundles, and only the packages that
# build them. A build folder that `make test` configured keeps its settings (nothing is
# rebuilt for it); a new one is configured without the test suite, the benchmarks and the
# JUCE host, which `make build` and `make test` add later.
demo:
	@bash tools/install-deps.sh --demo
	@if [ -f $(BUILD_DIR)/CMakeCache.txt ]; then cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null; \
	 else cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DKELVORA_TESTS=OFF -DKELVORA_BENCH=OFF \
	      -DKELVORA_VST3_HOST=OFF $(CMAKE_FLAGS) >/dev/null; fi
	@cmake --build $(BUILD_DIR) --target kelvora kelvora_bundles -j $(JOBS)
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
