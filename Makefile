# Every target sets up what it needs: FFTW (from Debian's packages when
# pkg-config does not know it), virtual environments, the wheel.
PYTHON ?= python3
VENV := .venv
VENV_NUMPY1 := .venv-numpy1
PY := $(VENV)/bin/python
PY_NUMPY1 := $(VENV_NUMPY1)/bin/python
WHEEL_DIR := dist
NATIVE_BUILD := build/native
SOURCES := $(shell find src python -type f) CMakeLists.txt pyproject.toml

.PHONY: docs test-sanitizers all test test-native test-numpy2 test-numpy1 abi3audit demo bench bench-simd wheel fftw clean

all: wheel

fftw:
	@if ! pkg-config --exists fftw3 2>/dev/null; then \
		echo "FFTW3 not found by pkg-config: installing libfftw3-dev"; \
		if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
		$$SUDO apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq libfftw3-dev pkg-config >/dev/null; \
	fi

$(VENV)/.ready: Makefile constraints.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "cmake>=3.26" ninja abi3audit \
		"numpy>=2" "pytest>=7" "matplotlib>=3.7" "scipy>=1.10" \
		"tqdm>=4.60" pandas nbclient nbformat ipykernel "ipywidgets>=8"
	$(PY) -m pip install -q -c constraints.txt zarr h5py
	touch $@

$(VENV_NUMPY1)/.ready: Makefile constraints.txt
	$(PYTHON) -m venv $(VENV_NUMPY1)
	$(PY_NUMPY1) -m pip install -q --upgrade pip
	$(PY_NUMPY1) -m pip install -q "numpy==1.26.*" "pytest>=7" "tqdm>=4.60" "pandas<2.3" \
		"matplotlib>=3.7,<3.11"
	$(PY_NUMPY1) -m pip install -q -c constraints.txt "numpy==1.26.*" zarr h5py
	touch $@

# One abi3 wheel serves every environment. Our own builds treat warnings as
# errors; a plain `pip install .` does not, so a newer compiler cannot break it.
$(WHEEL_DIR)/.built: $(VENV)/.ready $(SOURCES) | fftw
	rm -rf $(WHEEL_DIR) && mkdir -p $(WHEEL_DIR)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_DIR) \
		--config-settings=cmake.define.VEXLUME_WERROR=ON .
	$(PY) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl
	touch $@

wheel: $(WHEEL_DIR)/.built

$(VENV_NUMPY1)/.installed: $(WHEEL_DIR)/.built $(VENV_NUMPY1)/.ready
	$(PY_NUMPY1) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl
	touch $@

abi3audit: wheel
	$(VENV)/bin/abi3audit --strict --report $(WHEEL_DIR)/*.whl

test-native: $(VENV)/.ready | fftw
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(NATIVE_BUILD) -G Ninja \
		-DVEXLUME_NATIVE_TESTS=ON -DVEXLUME_PYTHON_MODULE=OFF -DVEXLUME_WERROR=ON >/dev/null
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(NATIVE_BUILD)
	tools/check_simd_isolation.sh $(NATIVE_BUILD)
	$(NATIVE_BUILD)/vexlume_native_tests
	VEXLUME_SIMD=baseline $(NATIVE_BUILD)/vexlume_native_tests >/dev/null

test-numpy2: wheel
	$(PY) -m pytest -q

test-numpy1: $(VENV_NUMPY1)/.installed
	$(PY_NUMPY1) -m pytest -q

test: abi3audit test-native test-numpy2 test-numpy1 docs

demo: wheel
	$(PY) examples/pulse_ensemble_noise.py

bench: wheel
	$(PY) benchmarks/bench_signals.py
	$(PY) benchmarks/bench_ensembles.py

BENCH_BUILD := build/bench
bench-simd: $(VENV)/.ready | fftw
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(BENCH_BUILD) -G Ninja \
		-DVEXLUME_BENCHMARKS=ON -DVEXLUME_PYTHON_MODULE=OFF -DVEXLUME_WERROR=ON >/dev/null
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(BENCH_BUILD) --target vexlume_simd_primitives
	$(BENCH_BUILD)/vexlume_simd_primitives

clean:
	rm -rf build $(WHEEL_DIR) dist-asan $(VENV) $(VENV_NUMPY1) .venv-asan $(VENV_DOCS)

# The documentation site, from docs/ (the README, the notebook run afresh, the API
# reference from the docstrings), into build/docs/html; any warning fails it.
VENV_DOCS := .venv-docs
$(VENV_DOCS)/.ready: docs/requirements.txt
	$(PYTHON) -m venv $(VENV_DOCS)
	$(VENV_DOCS)/bin/python -m pip install -q --upgrade pip
	$(VENV_DOCS)/bin/python -m pip install -q -r docs/requirements.txt
	touch $@

docs: $(WHEEL_DIR)/.built $(VENV_DOCS)/.ready
	$(VENV_DOCS)/bin/python -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl
	rm -rf build/docs
	$(VENV_DOCS)/bin/python -m sphinx -W --keep-going -q -b html docs build/docs/html
	@echo "documentation: build/docs/html/index.html"

# The whole pytest suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (not part of `make test`: it takes a few minutes).
VENV_ASAN := .venv-asan
# The C++ runtime is preloaded too: the interpreter is not a C++ program, and
# AddressSanitizer can only intercept exceptions when libstdc++ is loaded first.
ASAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so.6)
$(VENV_ASAN)/.ready: Makefile
	$(PYTHON) -m venv $(VENV_ASAN)
	$(VENV_ASAN)/bin/python -m pip install -q --upgrade pip
	$(VENV_ASAN)/bin/python -m pip install -q "scikit-build-core>=0.10" "cmake>=3.26" ninja \
		"numpy>=2" "pytest>=7" "tqdm>=4.60" pandas
	touch $@

test-sanitizers: $(VENV_ASAN)/.ready | fftw
	rm -rf dist-asan && mkdir -p dist-asan
	$(VENV_ASAN)/bin/python -m pip wheel -q --no-build-isolation --no-deps -w dist-asan \
		--config-settings=build-dir=build/asan \
		--config-settings=cmake.build-type=RelWithDebInfo \
		"--config-settings=cmake.define.CMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" .
	$(VENV_ASAN)/bin/python -m pip install -q --force-reinstall --no-deps dist-asan/*.whl
	LD_PRELOAD="$(ASAN_RUNTIME)" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
		$(VENV_ASAN)/bin/python -m pytest -q -p no:cacheprovider
