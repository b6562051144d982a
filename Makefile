# Front door of the build. `make test` installs what is missing, configures, builds and runs every test.
JOBS ?= $(shell nproc)
CMAKE_TYPE ?= RelWithDebInfo

ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-asan
CMAKE_EXTRA := -DKR_SANITIZE=ON
CMAKE_TYPE := Debug
else
BUILD_DIR ?= build
CMAKE_EXTRA :=
endif

# The folders the sanitizer run of CI covers (the server engine parses requests from clients).
CORE_TESTS := platform_tests foundation_tests storage_tests server_tests transport_tests remoting_tests

.PHONY: all deps configure build test bench run sanitize-core clean format

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(CMAKE_TYPE) $(CMAKE_EXTRA) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Runs every benchmark program (the build lists them in benchmarks.txt); fails when one of them fails.
bench: build
	@failed=""; while read -r b; do \
	    [ -n "$$b" ] || continue; echo "== $$b"; "$$b" || failed="$$failed $$(basename $$b)"; \
	done < $(BUILD_DIR)/benchmarks.txt; \
	if [ -n "$$failed" ]; then echo "bench: failed:$$failed"; exit 1; fi

run: build
	@mkdir -p data
	@$(BUILD_DIR)/qdata64 CONFIG:$(CURDIR)/data

# Sanitizer build of the core folders' tests only (what CI runs after `make test`).
sanitize-core:
	@$(MAKE) --no-print-directory configure SANITIZE=1
	@targets=$$(ninja -C build-asan -t targets all | sed -n "s/^\([a-z_]*_tests\): .*/\1/p"); \
	  want=""; for t in $(CORE_TESTS); do echo "$$targets" | grep -qx $$t && want="$$want $$t"; done; \
	  [ -z "$$want" ] || cmake --build build-asan -j $(JOBS) --target $$want
	@set -e; for t in $(CORE_TESTS); do \
	    if [ -x build-asan/$$t ]; then echo "== $$t (asan+ubsan)"; build-asan/$$t --gtest_brief=1; fi; \
	done

format:
	@git ls-files '*.cpp' '*.h' | xargs -r clang-format -i

clean:
	@rm -rf build build-asan
