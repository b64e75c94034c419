# make check -- bootstrap, check the layers of src/, build kuv, kuvsmall and
#               vurt, run every test normally and under ASan+UBSan, and a
#               short fuzzing run.
# make demo  -- bootstrap, build, and run a real archiving job end to end.
# make cli   -- build, then only the end-to-end tests (pytest), e.g.
#               make cli CLI=test_vurt.py ARGS="-k interrupted"
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 20
FUZZ_TARGETS := $(basename $(notdir $(wildcard tests/fuzz/fuzz_*.cpp)))
# The interpreter scripts/bootstrap installs (Debian's, with python3-pytest);
# ctest runs the end-to-end tests on the same one.
PYTHON     := /usr/bin/python3
CLI        ?=
ARGS       ?=

.PHONY: all bootstrap build test cli asan fuzz-smoke layers check demo bench clean

all: build

bootstrap:
	bash scripts/bootstrap

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

cli: build
	cd tests/cli && KUV_BIN_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider $(CLI) $(ARGS)

asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUV_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

fuzz-smoke:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DKUV_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	bash scripts/fuzz-smoke $(FUZZ_BUILD) $(FUZZ_SECONDS)

layers:
	python3 scripts/check-layers

check: bootstrap
	$(MAKE) layers
	$(MAKE) fuzz-smoke
	$(MAKE) asan
	$(MAKE) test

demo: bootstrap build
	bash scripts/demo $(BUILD)

bench: bootstrap build
	bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
