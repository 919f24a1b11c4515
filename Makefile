# The two commands a user needs: `make run` and `make test`. Everything else is plumbing.
BUILD_DIR ?= build
# One optimised tree serves the program, its tests and the benchmarks, so a Release break shows in
# every `make test`.
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# One clang tree under the sanitizers serves both the fuzz targets and the sanitized tests.
SANITIZED_DIR ?= build-asan

# A rebuild after a small change, or in a second checkout, takes seconds when ccache is there.
ifneq ($(shell command -v ccache 2>/dev/null),)
CMAKE_FLAGS += -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
endif

.PHONY: all deps ui build run test test-cpp test-ui bench sanitized test-asan fuzz format clean

all: build

deps:
	@bash scripts/install-deps.sh

ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm run build; fi

# A tree configured by an older Makefile takes the settings it gives now.
$(BUILD_DIR)/build.ninja: Makefile
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVARNEL_BENCH=ON $(CMAKE_FLAGS)

build: ui $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/varnelai

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR)

bench: build
	@bash scripts/run-benchmarks.sh $(BUILD_DIR)

sanitized: ui
	CC=clang CXX=clang++ cmake -S . -B $(SANITIZED_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DVARNEL_SANITIZE=ON -DVARNEL_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZED_DIR) -j $(JOBS)

# LeakSanitizer reports what the window's third-party libraries keep for the life of the process;
# tests/lsan-suppressions.txt names those libraries, so every leak of ours is still reported.
test-asan: sanitized
	@VARNEL_CPP_ONLY=1 VARNEL_TEST_TIMEOUT=900 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan-suppressions.txt:print_suppressions=0 \
	  bash scripts/run-tests.sh $(SANITIZED_DIR)

fuzz: sanitized
	@bash scripts/run-fuzzers.sh $(SANITIZED_DIR) $${FUZZ_SECONDS:-60}

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(SANITIZED_DIR) build-fuzz
