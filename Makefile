# Two commands for a fresh machine: `make demo` and `make test`.
# Everything lives in .venv; the pinned torch is the CPU build that pip finds locally.
VENV    ?= .venv
PYTHON  := $(VENV)/bin/python
PIP     := $(PYTHON) -m pip
JOBS    ?= $(shell nproc)
DEV_BUILD ?= build/dev
BUILD_DEPS := scikit-build-core pybind11 ninja cmake

.PHONY: all venv install dev test demo bench clean

all: install

# pip runs quietly (-q), so each step says first what it installs: torch alone is a download of
# several hundred megabytes, and without a word the first set-up looks hung for minutes.
$(VENV)/.ready:
	@echo "Setting up $(VENV) (first time only; it takes several minutes, most of them installing torch)"
	python3 -m venv $(VENV)
	@echo "Installing: pip (upgrade)"
	$(PIP) install -q --upgrade pip
	@echo "Installing: torch 2.13.0, CPU build (the longest step)"
	$(PIP) install -q torch==2.13.0
	@echo "Installing the build tools: $(BUILD_DEPS)"
	$(PIP) install -q $(BUILD_DEPS)
	touch $@

venv: $(VENV)/.ready

# A real (non-editable) install: tests run against what a user gets. The build
# directory persists, so only changed modules are recompiled.
install: venv
	@echo "Building the engine (a minute or two), then installing it with the dependencies of pyproject.toml"
	@echo "(numpy, tensorly, onnx, scikit-learn, pytest, ...)"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install -q --no-build-isolation '.[torch,test]'

# Developer loop: modules built beside their sources; run tests with PYTHONPATH=src.
# `make dev TARGETS="zorvat_errors zorvat_console_log"` builds only those modules.
TARGETS ?= all
dev: venv
	$(PYTHON) -m cmake -S . -B $(DEV_BUILD) -G Ninja -DZORVAT_INPLACE=ON \
	    -DPython_EXECUTABLE=$(abspath $(PYTHON)) \
	    -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir) > /dev/null
	$(PYTHON) -m cmake --build $(DEV_BUILD) -j $(JOBS) --target $(TARGETS)

test: install
	$(PYTHON) -m pytest -q

demo: install
	$(PYTHON) examples/optimize_digits.py

bench: install
	$(PYTHON) bench/run_all.py

clean:
	rm -rf build
