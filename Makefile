# The two commands of the README: `make demo` and `make test`.
# SANITIZE=1 builds everything with AddressSanitizer and UndefinedBehaviorSanitizer; `make test-san`
# builds and tests the folders of SAN_FOLDERS alone that way, in build-san/ too.
# `make fuzz` builds the fuzz targets with clang in build-fuzz/ and runs each for FUZZ_SECONDS.
# `make test-device` builds runtime/ alone for the device in build-device/, checks the device
# libraries' symbols and runs the runtime's tests under qemu-user.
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
DEVICE_CMAKE_FLAGS += -DQXDK_WERROR=ON
endif

DEVICE_BUILD_DIR ?= build-device
DEVICE_LIBRARIES := $(DEVICE_BUILD_DIR)/runtime/libqxrt_velna_aarch64.so $(DEVICE_BUILD_DIR)/runtime/libqxrt_doraq_aarch64.so

FUZZ_SECONDS ?= 600

# The folders whose programs read outside input (packed models, their inputs, command lines and
# the files they name): `make test-san` builds them alone with the sanitizers (and qxdk-cc, which a
# test of tools/perf runs) and runs their tests, but the ResNet-50 road and the network row of two of
# Xception's middle-flow blocks, whose compiles under the sanitizers take ten minutes and more, and
# the network zoo's whole networks (label "networks"), which the plain build's tests run.
SAN_FOLDERS := common qxm runtime sim tools
empty :=
space := $(empty) $(empty)

.PHONY: all deps configure build test test-san test-device demo bench fuzz support-matrix networks report-page-screenshot clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The demo runs its programs and the Python module, and the README's examples run those and the
# resize and layout tools: only they are built.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target qxdk-cc qxdk-model-check qxdk_python_module qxdk-pack qxdk-qxm-attach qxdk-disas qxdk-perf qxdk-sim \
	  qxdk-model-verifier qxdk-pred qxdk-resize qxdk-layout-convert
	@scripts/demo.sh $(BUILD_DIR)

# The support matrix on every march (the one-factor models, then each march's pair cover and the
# refused models taken apart); writes docs/support.md from the run and exits with status 1 when a
# model ends at fault that python/tests/data/support_matrix_known_findings.txt does not list.
support-matrix: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target python_support_matrix
	@$(BUILD_DIR)/python/python_support_matrix --jobs $(JOBS) --page docs/support.md

# The screenshot of qxdk-perf's report page in docs/, taken by the page test (a run of
# tools/perf.ReportPageInBrowser) from its summary of 24 layers, down to the page's input table.
report-page-screenshot: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target qxdk-cc qxdk-perf tools_perf_layer_report
	@QXDK_REPORT_PAGE_SCREENSHOT=docs/perf_report_page.png python3 tools/perf/tests/report_page_browser_test.py \
	  $(BUILD_DIR) $(BUILD_DIR)/tools/perf/report_page_screenshot

# The network zoo: every published network at its own input size on every march, compiled at -O0
# and -O3 from its layer-IR file and from the MXNet and GraphDef files written from the same
# weights, simulated and compared with the reference evaluation (and the framework routes with
# the layer-IR route's bytes and qxdk-pred's values); prints the table and exits with status 1 when
# any network the check accepts differs or -O3 is slower than -O0. NETWORK_JOBS networks run side
# by side, each compile with qxdk-cc -j of the cores.
NETWORK_JOBS ?= 4
networks: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tools_sim_network_zoo
	@$(BUILD_DIR)/tools/sim/tools_sim_network_zoo --jobs $(NETWORK_JOBS)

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

test-san: deps
	@cmake -S . -B build-san -G Ninja -DQXDK_SANITIZE=ON
	@cmake --build build-san -j $(JOBS) --target $(addsuffix /all,$(SAN_FOLDERS)) qxdk-cc
	@cd build-san && ctest --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(SAN_FOLDERS)))[./]' \
	  -E 'resnet50|xception_middle' -LE networks

test-device:
	@scripts/install-deps.sh device
	@cmake -S . -B $(DEVICE_BUILD_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
	  $(DEVICE_CMAKE_FLAGS)
	@cmake --build $(DEVICE_BUILD_DIR) -j $(JOBS)
	@python3 scripts/check_device_symbols.py $(DEVICE_LIBRARIES)
	@cd $(DEVICE_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-san build-bench build-fuzz build-device
