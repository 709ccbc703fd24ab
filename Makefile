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

$(VENV)/.ready:
	python3 -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q torch==2.13.0
	$(PIP) install -q $(BUILD_DEPS)
	touch $@

venv: $(VENV)/.ready

# A real (non-editable) install: tests run against what a user gets. The build
# directory persists, so only changed modules are recompiled.
install: venv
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
