# make check -- bootstrap, check the layers of src/, build kuv, kuvsmall and
#               vurt, run every test normally and under ASan+UBSan, and a
#               short fuzzing run.
# make faults -- build, then run the full fault sweeps of the shared fault
#               tools (SHARED, default ../shared) on kuv and kuvsmall, and
#               the extractor's own; fails when any scenario lost data.
# make fuzz  -- every fuzz target in turn for FUZZ_SECONDS each (for hours of
#               fuzzing: make fuzz FUZZ_SECONDS=3600); findings are kept in
#               $(FUZZ_BUILD)/fuzz-findings.
# make demo  -- bootstrap, build, and run a real archiving job end to end.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 20
FUZZ_TARGETS := $(basename $(notdir $(wildcard tests/fuzz/fuzz_*.cpp)))
SHARED     ?= ../shared
FAULT_SWEEPS := syscall-sweep crash-sweep limits concurrent

.PHONY: all bootstrap build test asan fuzz-build fuzz-smoke fuzz faults layers check demo bench \
        clean

all: build

bootstrap:
	bash scripts/bootstrap

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUV_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DKUV_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz-smoke: fuzz-build
	bash scripts/fuzz-smoke $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz: fuzz-build
	bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The sweeps run one at a time (they measure crashes and races, and take
# minutes each); every one runs even after another lost data.
faults: build
	@test -d $(SHARED)/faults || { echo "faults: no fault tools in $(SHARED)/faults" >&2; exit 1; }
	@status=0; \
	for exe in kuv kuvsmall; do \
	  for sweep in $(FAULT_SWEEPS); do \
	    echo "== $$sweep $$exe"; \
	    python3 $(SHARED)/faults/$$sweep $(BUILD) --exe $$exe || status=1; \
	  done; \
	done; \
	echo "== vurt-faults"; \
	python3 $(SHARED)/faults/vurt-faults $(BUILD) || status=1; \
	exit $$status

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
