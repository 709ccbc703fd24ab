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
#
# The build compiles about a hundred C++ modules: some 12 CPU-minutes in all, split over $(JOBS) jobs, so
# two minutes or less on 8 free cores and several times that on a busy machine. pip shows the build's own
# lines only when verbose: they go whole to build/install.log, and the console keeps one line per finished
# build step ("[12/97] Building CXX object ..."), the packages pip fetches, and the last lines of the log
# when a step fails.
install: venv
	@mkdir -p build
	@echo "Building the engine: about 12 CPU-minutes of compiling on $(JOBS) jobs at once (two minutes or less on"
	@echo "8 free cores, several times that on a busy machine; rebuilds compile only what changed), then installing"
	@echo "it with the dependencies of pyproject.toml (numpy, tensorly, onnx, scikit-learn, pytest, ...)."
	@echo "One line per finished build step; everything in build/install.log"
	@{ CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install -v --no-build-isolation '.[torch,test]' 2>&1; \
	    echo $$? > build/install.status; } | tee build/install.log \
	    | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |^Collecting |^Successfully installed'; \
	    status=$$(cat build/install.status); if [ "$$status" != 0 ]; then \
	    echo "The build or install failed (exit $$status). Its first errors, then the end of build/install.log:"; \
	    grep -m 20 -E 'error:|FAILED:' build/install.log; echo ...; tail -n 30 build/install.log; exit $$status; fi

# Developer loop: modules built beside their sources; run tests with PYTHONPATH=src.
# `make dev TARGETS="zorvat_errors zorvat_console_log"` builds only those modules.
TARGETS ?= all
dev: venv
	$(PYTHON) -m cmake -S . -B $(DEV_BUILD) -G Ninja -DZORVAT_INPLACE=ON \
	    -DPython_EXECUTABLE=$(abspath $(PYTHON)) \
	    -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir) > /dev/null
	$(PYTHON) -m cmake --build $(DEV_BUILD) -j $(JOBS) --target $(TARGETS)

# The suite takes minutes on free cores and several times as long on a busy machine: each test file is named as
# it starts, and so is each test given more than pytest's usual timeout (a bench's quick pass, a search); the
# slowest steps are listed before pytest's closing line.
test: install
	$(PYTHON) -m pytest --durations=30

demo: install
	$(PYTHON) examples/optimize_digits.py

bench: install
	$(PYTHON) bench/run_all.py

clean:
	rm -rf build
