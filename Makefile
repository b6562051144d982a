# Front door of the build. `make test` installs what is missing, configures, builds and runs every test.
JOBS ?= $(shell nproc)
CMAKE_TYPE ?= RelWithDebInfo

ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-asan
CMAKE_EXTRA := -DKR_SANITIZE=ON
CMAKE_TYPE := Debug
else ifeq ($(SANITIZE),thread)
# ThreadSanitizer: optimised code keeps the run short; frame pointers keep the stacks whole.
BUILD_DIR ?= build-tsan
CMAKE_EXTRA := -DKR_SANITIZE=thread
CMAKE_TYPE := RelWithDebInfo
else
BUILD_DIR ?= build
CMAKE_EXTRA :=
endif

# ThreadSanitizer shows both stacks of a lock-order report; a program with a report exits with 66.
export TSAN_OPTIONS ?= second_deadlock_stack=1

# The folders the sanitizer runs of CI cover (the server engine, the transports and the command handler
# parse requests from clients, the SQL front end their statements). Programs that do not exist yet are skipped.
CORE_TESTS := platform_tests foundation_tests storage_tests server_tests transport_tests remoting_tests
CORE_TESTS += sql_tests sql_parser_tests sql_tree_tests sql_builder_tests sql_expr_tests sql_query_tests \
              sql_proxy_tests sql_stmt_tests sql_ddl_tests sql_routines_tests

.PHONY: all deps configure build test install bench run sanitize-core sanitize-thread-core clean format

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(CMAKE_TYPE) $(CMAKE_EXTRA) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Installs the embedded engine's libraries, headers, CMake package and pkg-config file under PREFIX.
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Runs every benchmark program (the build lists them in benchmarks.txt); fails when one of them fails.
bench: build
	@failed=""; while read -r b; do \
	    [ -n "$$b" ] || continue; echo "== $$b"; "$$b" || failed="$$failed $$(basename $$b)"; \
	done < $(BUILD_DIR)/benchmarks.txt; \
	if [ -n "$$failed" ]; then echo "bench: failed:$$failed"; exit 1; fi

run: build
	@mkdir -p data
	@$(BUILD_DIR)/qdata64 CONFIG:$(CURDIR)/data

# Sanitizer build of the core folders' tests only (what CI runs after `make test`): $(1) is the SANITIZE
# value, $(2) the build folder, $(3) the label printed before each program.
define sanitize_core
	@$(MAKE) --no-print-directory configure SANITIZE=$(1)
	@targets=$$(ninja -C $(2) -t targets all | sed -n "s/^\([a-z_]*_tests\): .*/\1/p"); \
	  want=""; for t in $(CORE_TESTS); do echo "$$targets" | grep -qx $$t && want="$$want $$t"; done; \
	  [ -z "$$want" ] || cmake --build $(2) -j $(JOBS) --target $$want
	@set -e; for t in $(CORE_TESTS); do \
	    if [ -x $(2)/$$t ]; then echo "== $$t ($(3))"; $(2)/$$t --gtest_brief=1; fi; \
	done
endef

sanitize-core:
	$(call sanitize_core,1,build-asan,asan+ubsan)

# The same over ThreadSanitizer (what CI runs after the AddressSanitizer run).
sanitize-thread-core:
	$(call sanitize_core,thread,build-tsan,tsan)

format:
	@git ls-files '*.cpp' '*.h' | xargs -r clang-format -i

clean:
	@rm -rf build build-asan build-tsan
