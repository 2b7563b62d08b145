# The two commands of the README: `make demo` and `make test`.
# SANITIZE=1 builds everything with AddressSanitizer and UndefinedBehaviorSanitizer.
# `make fuzz` builds the fuzz targets with clang in build-fuzz/ and runs each for FUZZ_SECONDS.
SANITIZE ?= 0
JOBS := $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-san
CMAKE_FLAGS += -DQXDK_SANITIZE=ON
else
BUILD_DIR ?= build
endif
ifneq ($(CI),)
CMAKE_FLAGS += -DQXDK_WERROR=ON
endif

FUZZ_SECONDS ?= 600

.PHONY: all deps configure build test demo bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The demo runs two programs: only they are built.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target qxdk-cc qxdk-model-check
	@scripts/demo.sh $(BUILD_DIR)

bench: deps
	@cmake -S . -B build-bench -G Ninja -DQXDK_BUILD_BENCHMARKS=ON -DQXDK_BUILD_TESTS=OFF
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_benchmark; do $$b; done

fuzz:
	@scripts/install-deps.sh fuzz
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQXDK_BUILD_FUZZERS=ON -DQXDK_BUILD_TESTS=OFF
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@fuzz/make_seeds.sh build-fuzz
	@fuzz/run_fuzzers.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-san build-bench build-fuzz
