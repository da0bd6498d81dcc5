# The front door: `make demo`, `make test`, `make bench`. Each installs what it needs itself.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

APT_PACKAGES := cmake g++ libgtest-dev nlohmann-json3-dev
# CPython 3.10: pyenv's newest 3.10 first, else a python3.10 on PATH that really runs (scripts/find-python).
PY310 ?= $(shell scripts/find-python 3.10 2>/dev/null)
VENV := .venv
PY := $(abspath $(VENV))/bin/python
BIN := $(abspath $(VENV))/bin
BUILD := build
JOBS ?= $(shell nproc)
CMAKE_CONFIGURE = PATH="$(BIN):$$PATH" cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST = PATH="$(BIN):$$PATH" ctest --output-on-failure -j $(JOBS) --test-dir

CXX_SOURCES = $(shell git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c')
PY_SOURCES = $(wildcard python tests bench examples)

.PHONY: deps venv lint format cpp test-cpp test-tsan test-asan-cpp install install-run test-py test-asan test help demo bench docs clean

# ---- machine and environment ---------------------------------------------------
deps: ## install the Debian packages the build needs (as root)
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing Debian packages:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else echo "missing Debian packages:$$missing (run as root or install them)"; exit 1; fi; \
	fi

# .venv in two steps: what the build and a run need (make demo stops there), then the tools and the tests.
$(VENV)/.stamp-run: requirements-run.txt
	@test -n "$(PY310)" || { echo "CPython 3.10 not found on PATH or through pyenv"; exit 1; }
	$(PY310) -m venv $(VENV)
	$(BIN)/pip install -q --upgrade pip
	$(BIN)/pip install -q -r requirements-run.txt
	touch $@

$(VENV)/.stamp: requirements-dev.txt $(VENV)/.stamp-run
	$(BIN)/pip install -q -r requirements-dev.txt
	touch $@

venv: deps $(VENV)/.stamp ## the virtual environment .venv on CPython 3.10, with requirements-dev.txt

lint: venv ## clang-format and ruff, checking only
	$(BIN)/clang-format --dry-run -Werror $(CXX_SOURCES)
	$(BIN)/ruff check $(PY_SOURCES)
	$(BIN)/ruff format --check $(PY_SOURCES)

format: venv ## clang-format and ruff, fixing the files
	$(BIN)/clang-format -i $(CXX_SOURCES)
	$(BIN)/ruff format $(PY_SOURCES)
	$(BIN)/ruff check --fix $(PY_SOURCES)

# ---- C++: simulator, engine, tests ----------------------------------------------
$(BUILD)/cpp/build.ninja: venv
	$(CMAKE_CONFIGURE) -B $(BUILD)/cpp -DVUSK_RKNN_RUNTIME=sim

cpp: $(BUILD)/cpp/build.ninja ## build the simulator, the engine's C++ tests and benchmarks (build/cpp)
	PATH="$(BIN):$$PATH" cmake --build $(BUILD)/cpp -j $(JOBS)

test-cpp: cpp ## the C++ tests
	$(CTEST) $(BUILD)/cpp

test-tsan: venv ## the C++ tests under ThreadSanitizer
	$(CMAKE_CONFIGURE) -B $(BUILD)/tsan -DVUSK_RKNN_RUNTIME=sim -DVUSK_SANITIZE=thread
	PATH="$(BIN):$$PATH" cmake --build $(BUILD)/tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(CTEST) $(BUILD)/tsan

test-asan-cpp: venv ## the C++ tests under AddressSanitizer and UBSan
	$(CMAKE_CONFIGURE) -B $(BUILD)/asan -DVUSK_RKNN_RUNTIME=sim -DVUSK_SANITIZE=address,undefined
	PATH="$(BIN):$$PATH" cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" $(CTEST) $(BUILD)/asan

# ---- Python package --------------------------------------------------------------
install: venv ## install the package into .venv
	$(BIN)/pip install -q --no-build-isolation --no-deps .

# The package alone, for make demo: no test or lint tools.
install-run: deps $(VENV)/.stamp-run
	$(BIN)/pip install -q --no-build-isolation --no-deps .

# The C++ build makes the test plugins that the custom operator tests load, and the library that makes
# thread starts fail for the programs that need them to.
TEST_ENV = VUSK_TEST_PLUGIN_DIR=$(abspath $(BUILD))/cpp/tests/cpp/plugins \
  VUSK_TEST_THREAD_STARTS=$(abspath $(BUILD))/cpp/tests/cpp/libthread_start_failures.so

test-py: install cpp ## the Python tests against the installed package
	$(TEST_ENV) $(PY) -m pytest

# ---- the other CPython versions ----------------------------------------------------------
# test-py runs the whole suite on 3.10; test-py-3.11 and the others run the examples and the smoke selection
# (tests/python/conftest.py) on that version, in a venv of its own against a Release wheel built for it.
OTHER_PYTHONS := 3.11 3.12 3.13
.PHONY: test-py-versions $(OTHER_PYTHONS:%=test-py-%)

$(BUILD)/venv-%/.stamp: requirements-dev.txt requirements-run.txt
	@py=$$(scripts/find-python $*) || { echo "CPython $* not found on PATH or through pyenv"; exit 1; }; \
	  $$py -m venv $(BUILD)/venv-$*
	$(BUILD)/venv-$*/bin/pip install -q --upgrade pip
	$(BUILD)/venv-$*/bin/pip install -q -r requirements-dev.txt
	touch $@

test-py-versions: $(OTHER_PYTHONS:%=test-py-%) ## the examples and smoke tests on 3.11-3.13 (each: test-py-3.11, ...)

$(OTHER_PYTHONS:%=test-py-%): test-py-%: deps cpp $(BUILD)/venv-%/.stamp
	PATH="$(abspath $(BUILD))/venv-$*/bin:$$PATH" $(BUILD)/venv-$*/bin/pip install -q --no-build-isolation \
	  --no-deps .
	$(TEST_ENV) $(BUILD)/venv-$*/bin/python -m pytest -m smoke

# The stages of `make test`. Each runs in a make of its own, so that a failed stage does not hide the
# results of the ones after it; the last line names every stage with its result, and `make test` fails
# when any stage did.
TEST_STAGES = lint docs test-cpp test-tsan test-asan-cpp test-py $(OTHER_PYTHONS:%=test-py-%) test-asan fuzz-smoke \
  test-arm64

test: ## lint and every test suite (TEST_STAGES) in turn, then one line with each result
	@failed=0; summary=""; \
	for stage in $(TEST_STAGES); do \
	  start=$$SECONDS; \
	  if $(MAKE) --no-print-directory -f $(firstword $(MAKEFILE_LIST)) $$stage; then result=ok; \
	  else result=FAILED; failed=1; fi; \
	  summary="$$summary$${summary:+, }$$stage $$result ($$((SECONDS - start)) s)"; \
	done; \
	echo "make test: $$summary"; \
	exit $$failed

help: ## this list
	@echo "make TARGET [JOBS=N], where TARGET is one of (make alone runs test):"
	@awk -F ':.*## ' '/^[a-z0-9-]+:.*## / { printf "  %-14s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

# The API reference is read from the installed package: the docstrings of _core and its stubs. Strict: a
# warning (a broken link or anchor, a page left out of the nav) fails the build. test-py runs the code blocks.
docs: install ## the reference site from README's docs/ pages and the docstrings, into build/site
	$(BIN)/mkdocs build --strict -f mkdocs.yml

demo: install-run ## build, then show what the engine buys on the simulated NPU
	$(PY) -m vusk_tolvane_nimbat_async demo

# valgrind's callgrind gives the profile of where a request's time goes; without it that row says so.
BENCH_APT_PACKAGES := valgrind

bench: install cpp ## the benchmarks of the engine and the module, as one table
	-@$(MAKE) --no-print-directory deps APT_PACKAGES="$(BENCH_APT_PACKAGES)"
	$(PY) bench/run.py --build-dir $(BUILD)/cpp

# ---- reliability: arm64 cross build, fuzzing, stress ---------------------------------
ARM64_APT_PACKAGES := g++-aarch64-linux-gnu qemu-user
FUZZ_APT_PACKAGES := clang libclang-rt-14-dev
FUZZ_DIR := $(BUILD)/fuzz
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_RUNS ?= 100000
BAD_INPUT_EXAMPLES ?= 5000
STRESS_SECONDS ?= 600
# libFuzzer adds what it finds to the first corpus directory, so the checked-in seeds stay untouched.
FUZZ_RUN = mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/crashes && \
  $(FUZZ_DIR)/model_parser_fuzz -dict=fuzz/model.dict -max_len=8192 -timeout=10 -print_final_stats=1 \
  -artifact_prefix=$(FUZZ_DIR)/crashes/ $(FUZZ_DIR)/corpus fuzz/corpus

.PHONY: deps-arm64 test-arm64 deps-fuzz fuzz-build fuzz-smoke fuzz stress

deps-arm64:
	@$(MAKE) --no-print-directory deps APT_PACKAGES="$(ARM64_APT_PACKAGES)"

# The engine, the simulator and the C++ tests for 64-bit Arm Linux, run under qemu user mode.
test-arm64: venv deps-arm64 ## the C++ tests built for arm64 and run under qemu
	$(CMAKE_CONFIGURE) -B $(BUILD)/arm64 -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake) \
	  -DVUSK_RKNN_RUNTIME=sim -DVUSK_GTEST_FROM_SOURCE=ON
	PATH="$(BIN):$$PATH" cmake --build $(BUILD)/arm64 -j $(JOBS)
	$(CTEST) $(BUILD)/arm64

deps-fuzz:
	@$(MAKE) --no-print-directory deps APT_PACKAGES="$(FUZZ_APT_PACKAGES)"

fuzz-build: venv deps-fuzz
	PATH="$(BIN):$$PATH" cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++
	PATH="$(BIN):$$PATH" cmake --build $(FUZZ_DIR) -j $(JOBS)

# A bounded run for `make test`; `make fuzz` runs for FUZZ_SECONDS.
fuzz-smoke: fuzz-build ## a bounded libFuzzer run of the model parser (FUZZ_SMOKE_RUNS)
	$(FUZZ_RUN) -runs=$(FUZZ_SMOKE_RUNS)

# Long runs of both bad-input suites: the model parser under libFuzzer, the module under Hypothesis.
fuzz: fuzz-build install ## long bad-input runs: libFuzzer for FUZZ_SECONDS, Hypothesis on the module
	$(FUZZ_RUN) -max_total_time=$(FUZZ_SECONDS)
	VUSK_BAD_INPUT_EXAMPLES=$(BAD_INPUT_EXAMPLES) $(PY) -m pytest --timeout=0 tests/python/test_bad_input.py

# A long stress run; `make test` runs a 30 s one with the other Python suites.
stress: install ## a long stress run of the module (STRESS_SECONDS)
	VUSK_STRESS_SECONDS=$(STRESS_SECONDS) $(PY) -m pytest --timeout=0 -s tests/python/test_stress.py

# ---- reliability: the Python suites against a sanitized extension and simulator ------
ASAN_VENV := $(BUILD)/asan-venv
# CPython itself is not instrumented, so the ASan runtime has to be loaded ahead of everything else, and
# libstdc++ with it so that ASan's __cxa_throw interceptor finds the real one; CPython also leaks by
# design at exit, hence no leak check.
ASAN_RUN = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

$(ASAN_VENV)/.stamp: requirements-dev.txt requirements-run.txt
	@test -n "$(PY310)" || { echo "CPython 3.10 not found on PATH or through pyenv"; exit 1; }
	$(PY310) -m venv $(ASAN_VENV)
	$(ASAN_VENV)/bin/pip install -q --upgrade pip
	$(ASAN_VENV)/bin/pip install -q -r requirements-dev.txt
	touch $@

test-asan: deps cpp $(ASAN_VENV)/.stamp ## the Python tests against an extension and simulator built with ASan and UBSan
	PATH="$(abspath $(ASAN_VENV))/bin:$$PATH" $(ASAN_VENV)/bin/pip install -q --no-build-isolation --no-deps \
	  --config-settings=cmake.define.VUSK_SANITIZE=address,undefined \
	  --config-settings=build-dir=$(BUILD)/asan-wheel .
	$(ASAN_RUN) $(TEST_ENV) $(ASAN_VENV)/bin/python -m pytest

clean: ## remove build/ and .venv
	rm -rf $(BUILD) $(VENV)
