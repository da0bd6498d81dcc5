# The front door: `make demo`, `make test`, `make bench`. Each installs what it needs itself.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

APT_PACKAGES := cmake g++ libgtest-dev nlohmann-json3-dev
# CPython 3.10: pyenv's newest 3.10 first, else a python3.10 on PATH that really runs.
PY310 ?= $(shell for c in $$(ls -d $$(pyenv root 2>/dev/null)/versions/3.10*/bin/python3.10 2>/dev/null | sort -V -r) \
                        $$(command -v python3.10 2>/dev/null); do \
                   $$c -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null && { echo $$c; break; }; done)
VENV := .venv
PY := $(abspath $(VENV))/bin/python
BIN := $(abspath $(VENV))/bin
BUILD := build
JOBS ?= $(shell nproc)
CMAKE_CONFIGURE = PATH="$(BIN):$$PATH" cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST = PATH="$(BIN):$$PATH" ctest --output-on-failure -j $(JOBS) --test-dir

CXX_SOURCES = $(shell git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c')
PY_SOURCES = $(wildcard python tests bench examples)

.PHONY: deps venv lint format cpp test-cpp test-tsan test-asan-cpp install test-py test-asan test demo bench clean

# ---- machine and environment ---------------------------------------------------
deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing Debian packages:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else echo "missing Debian packages:$$missing (run as root or install them)"; exit 1; fi; \
	fi

$(VENV)/.stamp: requirements-dev.txt
	@test -n "$(PY310)" || { echo "CPython 3.10 not found on PATH or through pyenv"; exit 1; }
	$(PY310) -m venv $(VENV)
	$(BIN)/pip install -q --upgrade pip
	$(BIN)/pip install -q -r requirements-dev.txt
	touch $@

venv: deps $(VENV)/.stamp

lint: venv
	$(BIN)/clang-format --dry-run -Werror $(CXX_SOURCES)
	$(BIN)/ruff check $(PY_SOURCES)
	$(BIN)/ruff format --check $(PY_SOURCES)

format: venv
	$(BIN)/clang-format -i $(CXX_SOURCES)
	$(BIN)/ruff format $(PY_SOURCES)
	$(BIN)/ruff check --fix $(PY_SOURCES)

# ---- C++: simulator, engine, tests ----------------------------------------------
$(BUILD)/cpp/build.ninja: venv
	$(CMAKE_CONFIGURE) -B $(BUILD)/cpp -DVUSK_RKNN_RUNTIME=sim

cpp: $(BUILD)/cpp/build.ninja
	PATH="$(BIN):$$PATH" cmake --build $(BUILD)/cpp -j $(JOBS)

test-cpp: cpp
	$(CTEST) $(BUILD)/cpp

test-tsan: venv
	$(CMAKE_CONFIGURE) -B $(BUILD)/tsan -DVUSK_RKNN_RUNTIME=sim -DVUSK_SANITIZE=thread
	PATH="$(BIN):$$PATH" cmake --build $(BUILD)/tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(CTEST) $(BUILD)/tsan

test-asan-cpp: venv
	$(CMAKE_CONFIGURE) -B $(BUILD)/asan -DVUSK_RKNN_RUNTIME=sim -DVUSK_SANITIZE=address,undefined
	PATH="$(BIN):$$PATH" cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" $(CTEST) $(BUILD)/asan

# ---- Python package --------------------------------------------------------------
install: venv
	$(BIN)/pip install -q --no-build-isolation --no-deps .

test-py: install
	$(PY) -m pytest

test: lint test-cpp test-tsan test-asan-cpp test-py

demo: install
	$(PY) -m vusk_tolvane_nimbat_async demo

bench: install cpp
	$(PY) bench/run.py --build-dir $(BUILD)/cpp

clean:
	rm -rf $(BUILD) $(VENV)
