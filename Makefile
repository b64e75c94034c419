# make check -- bootstrap, check the layers of src/ and that nothing reaches
#               outside the repository, that the C++ sources are formatted
#               (make format-check), shellcheck the scripts
#               and the completions, build kuv, kuvsmall and vurt, run every
#               test normally and under ASan+UBSan, the tests of the threaded
#               code under ThreadSanitizer, and a short fuzzing run.
# make tsan  -- kuv built with ThreadSanitizer (clang) in $(TSAN_BUILD), and
#               the tests that run several threads on it (scripts/tsan); any
#               report fails it.
# make demo  -- bootstrap, build the three programs (no tests), and run a real
#               archiving job end to end.
# make install [PREFIX=/usr/local] [DESTDIR=]  -- build and install the
#               programs, manual pages, completions and licence.
# make uninstall [DESTDIR=] -- remove what the last install from $(BUILD) put
#               in place.
# make deb   -- the Debian package in $(DEB_BUILD), checked with lintian.
# make faults -- build, then run the full fault sweeps of tests/faults on kuv
#               and kuvsmall, and the extractor's own; fails when any
#               scenario lost data.
# make fuzz  -- every fuzz target in turn for FUZZ_SECONDS each (for hours of
#               fuzzing: make fuzz FUZZ_SECONDS=3600); findings are kept in
#               $(FUZZ_BUILD)/fuzz-findings.
# make cli   -- build, then only the end-to-end tests (pytest), e.g.
#               make cli CLI=test_vurt.py ARGS="-k interrupted"
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
DEB_BUILD  ?= build-deb
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 20
FUZZ_TARGETS := $(basename $(notdir $(wildcard tests/fuzz/fuzz_*.cpp)))
# The interpreter scripts/bootstrap installs (Debian's, with python3-pytest);
# ctest runs the end-to-end tests on the same one.
PYTHON     := /usr/bin/python3
CLI        ?=
ARGS       ?=
FAULT_SWEEPS := syscall-sweep crash-sweep limits concurrent

.PHONY: all bootstrap build programs test cli asan tsan fuzz-build fuzz-smoke fuzz faults layers self-contained format-check lint \
	check demo bench clean install uninstall deb

all: build

bootstrap:
	bash scripts/bootstrap

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# Only what is installed: the three programs and the files made for the
# install (licence, compressed pages); no test executable.
programs:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target kuv_installables

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

cli: build
	cd tests/cli && KUV_BIN_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider $(CLI) $(ARGS)

asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUV_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# clang's ThreadSanitizer runs the compressor several times faster than
# g++'s.  Optimised, but with the assertions of the threaded code kept.
tsan:
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DKUV_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target kuv vurt faultshim unit_common \
	    unit_compress replay_fuzz_segment_deflate
	bash scripts/tsan $(TSAN_BUILD)

fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DKUV_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz-smoke: fuzz-build
	bash scripts/fuzz-smoke $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz: fuzz-build
	bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The sweeps run one at a time (they measure crashes and races, and take
# minutes each); every one runs even after another lost data.
faults: build
	@status=0; \
	for exe in kuv kuvsmall; do \
	  for sweep in $(FAULT_SWEEPS); do \
	    echo "== $$sweep $$exe"; \
	    $(PYTHON) tests/faults/$$sweep $(BUILD) --exe $$exe || status=1; \
	  done; \
	done; \
	echo "== vurt-faults"; \
	$(PYTHON) tests/faults/vurt-faults $(BUILD) || status=1; \
	exit $$status

# Every shell script of the project (found by its first line) and the bash
# completion.
SHELL_SCRIPTS = $(shell grep -lE '^\#!(/usr)?/bin/(env )?(ba|da)?sh( |$$)' scripts/* .ci/* 2>/dev/null)

# The C++ sources under git, as .clang-format lays them out; lists what is
# not and fails.  `clang-format -i FILE` formats one.
FORMAT_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
	'bench/*.cpp' 'bench/*.h' 2>/dev/null)

format-check:
	clang-format --dry-run --Werror $(FORMAT_SOURCES)

lint:
	shellcheck $(SHELL_SCRIPTS)
	shellcheck -s bash completions/kuv.bash

layers:
	python3 scripts/check-layers

# Nothing in the repository may reach for a file outside it.
self-contained:
	$(PYTHON) scripts/check-self-contained

check: bootstrap
	$(MAKE) layers
	$(MAKE) self-contained
	$(MAKE) format-check
	$(MAKE) lint
	$(MAKE) fuzz-smoke
	$(MAKE) asan
	$(MAKE) tsan
	$(MAKE) test

demo: bootstrap programs
	bash scripts/demo $(BUILD)

install: programs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" bash scripts/uninstall $(BUILD)/install_manifest.txt

# The package is built apart from the test build, with Debian's hardening
# flags, and must pass lintian without errors.  (Fortified glibc marks calls
# such as fchown as must-use even where a failure is deliberately ignored, and
# the version screen names the build date on purpose: those two warnings are
# not errors here.)
deb: bootstrap
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_TESTS=OFF \
	    -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS) -Wno-unused-result -Wno-date-time" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(DEB_BUILD) -j $(JOBS) --target kuv_installables
	cd $(DEB_BUILD) && cpack -G DEB
	lintian --fail-on error $(DEB_BUILD)/kuv_*.deb
	@ls -l $(DEB_BUILD)/kuv_*.deb

bench: bootstrap build
	bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD)
