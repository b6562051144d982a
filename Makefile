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
CORE_TESTS := platform_tests foundation_tests storage_tests server_tests

.PHONY: all deps configure build test bench run sanitize-core sanitize fuzz fuzz-available fuzz-run clean format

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

# Sanitizer build of every test program, run through CTest (what CI runs after `make test`). The crash
# tests run their quick form there, with a third of the kills and power cuts.
sanitize:
	@$(MAKE) --no-print-directory configure SANITIZE=1
	@targets=$$(ninja -C build-asan -t targets all | sed -n "s/^\([a-z_]*_tests\): .*/\1/p"); \
	  cmake --build build-asan -j $(JOBS) --target $$targets sqllogictest
	@cd build-asan && env -u KR_CRASH_FAULTS KR_CRASH_ITERATIONS=10 KR_POWERCUT_ITERATIONS=10 \
	    ctest --output-on-failure -j $(JOBS)

# The libFuzzer programs of tests/fuzz (clang only; AddressSanitizer and UndefinedBehaviorSanitizer), in
# build-fuzz. `make fuzz-run` runs each for FUZZ_TIME seconds over a copy of its seed corpus.
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 60
fuzz-available:
	@printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' | \
	  clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

fuzz-run: fuzz
	@set -e; while read -r f; do \
	    [ -n "$$f" ] || continue; mkdir -p $(FUZZ_DIR)/corpus/$$f; \
	    echo "== $$f ($(FUZZ_TIME) s)"; \
	    $(FUZZ_DIR)/$$f -max_total_time=$(FUZZ_TIME) -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/$$f- \
	        $(FUZZ_DIR)/corpus/$$f tests/fuzz/corpus/$$f 2>$(FUZZ_DIR)/$$f.log || \
	        { tail -n 60 $(FUZZ_DIR)/$$f.log; echo "fuzz: $$f found a fault"; exit 1; }; \
	    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" $(FUZZ_DIR)/$$f.log | tr '\n' ' '; echo; \
	done < $(FUZZ_DIR)/fuzzers.txt

format:
	@git ls-files '*.cpp' '*.h' | xargs -r clang-format -i

clean:
	@rm -rf build build-asan build-fuzz
