# The README's commands: `make run` starts the app, `make test` runs every test.
SHELL := /bin/bash
BUILD_DIR := build
JOBS ?= $(shell nproc)

.PHONY: setup configure build catalog run test unit e2e bench package clean cloud

setup:
	@scripts/setup.sh

configure:
	@test -f $(BUILD_DIR)/build.ninja || cmake --preset release >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

catalog: build
	cmake --build $(BUILD_DIR) --target catalog

run: setup build catalog
	$(BUILD_DIR)/quorvina --local

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS)

e2e: build
	node --test --test-concurrency=1 tests/e2e/

test: setup build unit e2e

# The installable Debian package: build/package/quorvina_<version>_<arch>.deb
package: setup build
	cmake --build $(BUILD_DIR) --target package
	@ls -l $(BUILD_DIR)/package/quorvina_*.deb

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; QUORVINA_ROOT=$(CURDIR) $$b; done
	QUORVINA_BIN=$(BUILD_DIR)/quorvina bench/startup_and_static.sh
	QUORVINA_BIN=$(BUILD_DIR)/quorvina bench/throughput.sh
	bench/cloud_cluster.sh

# The cloud service for development: PostgreSQL in .cloud-dev/ and quorvina-cloud in the foreground.
cloud: setup build
	scripts/cloud-dev.sh

clean:
	rm -rf $(BUILD_DIR)
