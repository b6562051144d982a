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

.PHONY: all deps configure build test install bench run sanitize-core sanitize-thread-core sanitize fuzz fuzz-available fuzz-run clean format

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

# The data server in the foreground on this machine (127.0.0.1 unless its settings name other addresses),
# with its settings, system tables and databases in ./data; Ctrl+C stops it and saves its settings.
run: build
	@mkdir -p data
	@$(BUILD_DIR)/qdata64 /INTERACTIVE /CONFIG:$(CURDIR)/data

# Sanitizer build of the core folders' tests only (what CI runs after `make test`): $(1) is the SANITIZE
# value, $(2) the build folder, $(3) the label printed before each program. The programs run side by side,
# SANITIZE_CORE_JOBS at a time (each its own threads and a sanitizer's memory), and each one's output is
# printed whole, in the list's order, once all have ended.
SANITIZE_CORE_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); [ $$n -ge 1 ] && echo $$n || echo 1)
define sanitize_core
	@$(MAKE) --no-print-directory configure SANITIZE=$(1)
	@targets=$$(ninja -C $(2) -t targets all | sed -n "s/^\([a-z_]*_tests\): .*/\1/p"); \
	  want=""; for t in $(CORE_TESTS); do echo "$$targets" | grep -qx $$t && want="$$want $$t"; done; \
	  [ -z "$$want" ] || cmake --build $(2) -j $(JOBS) --target $$want
	@rm -f $(foreach t,$(CORE_TESTS),$(2)/$(t).rc)
	@failed=""; for t in $(CORE_TESTS); do \
	    if [ -x $(2)/$$t ]; then echo $$t; fi; \
	done | xargs -P $(SANITIZE_CORE_JOBS) -I{} sh -c '$(2)/{} --gtest_brief=1 > $(2)/{}.log 2>&1; echo $$? > $(2)/{}.rc'; \
	for t in $(CORE_TESTS); do \
	    if [ -x $(2)/$$t ]; then echo "== $$t ($(3))"; cat $(2)/$$t.log; \
	        [ "$$(cat $(2)/$$t.rc 2>/dev/null)" = 0 ] || failed="$$failed $$t"; fi; \
	done; \
	if [ -n "$$failed" ]; then echo "$(3): failed:$$failed"; exit 1; fi
endef

sanitize-core:
	$(call sanitize_core,1,build-asan,asan+ubsan)

# The same over ThreadSanitizer (what CI runs after the AddressSanitizer run).
sanitize-thread-core:
	$(call sanitize_core,thread,build-tsan,tsan)

# Sanitizer build of every test program, run through CTest (what CI runs after `make test`). The crash
# tests run their quick form there, with a third of the kills and power cuts.
sanitize:
	@$(MAKE) --no-print-directory configure SANITIZE=1
	@targets=$$(ninja -C build-asan -t targets all | sed -n "s/^\([a-z0-9_]*_tests\): .*/\1/p"); \
	  cmake --build build-asan -j $(JOBS) --target $$targets sqllogictest slt_generate qdata64 embedded_engine
	@cd build-asan && env -u KR_CRASH_FAULTS KR_CRASH_ITERATIONS=10 KR_POWERCUT_ITERATIONS=10 \
	    ctest --output-on-failure -j $(JOBS)

# The libFuzzer programs of tests/fuzz (clang only; AddressSanitizer and UndefinedBehaviorSanitizer), in
# build-fuzz. `make fuzz-run` runs them side by side, each for FUZZ_TIME seconds over a copy of its seed
# corpus.
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 60
fuzz-available:
	@printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' | \
	  clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

fuzz-run: fuzz
	@while read -r f; do \
	    [ -n "$$f" ] || continue; mkdir -p $(FUZZ_DIR)/corpus/$$f; rm -f $(FUZZ_DIR)/$$f.rc; \
	    { $(FUZZ_DIR)/$$f -max_total_time=$(FUZZ_TIME) -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/$$f- \
	        $(FUZZ_DIR)/corpus/$$f tests/fuzz/corpus/$$f </dev/null 2>$(FUZZ_DIR)/$$f.log; echo $$? > $(FUZZ_DIR)/$$f.rc; } & \
	done < $(FUZZ_DIR)/fuzzers.txt; wait; \
	failed=""; while read -r f; do \
	    [ -n "$$f" ] || continue; echo "== $$f ($(FUZZ_TIME) s)"; \
	    if [ "$$(cat $(FUZZ_DIR)/$$f.rc 2>/dev/null)" != 0 ]; then \
	        tail -n 60 $(FUZZ_DIR)/$$f.log; echo "fuzz: $$f found a fault"; failed="$$failed $$f"; continue; fi; \
	    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" $(FUZZ_DIR)/$$f.log | tr '\n' ' '; echo; \
	done < $(FUZZ_DIR)/fuzzers.txt; \
	[ -z "$$failed" ]

format:
	@git ls-files '*.cpp' '*.h' | xargs -r clang-format -i

clean:
	@rm -rf build build-asan build-tsan build-fuzz
