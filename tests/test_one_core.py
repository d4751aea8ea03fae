"""Both native modules run on one core: one worker pool, one SIMD level, one
set of fork handlers, however many of the modules a process imports."""

import textwrap

# Counts the process's threads while one call into each module runs at once,
# and after both have returned (the pool's workers outlive the calls).
BOTH_MODULES_AT_ONCE = textwrap.dedent("""
    import os, threading, numpy as np
    import _lib_vexlume as vx, vexlume

    def tasks():
        return set(map(int, os.listdir("/proc/self/task")))

    rng = np.random.default_rng(5)
    spectra = rng.normal(size=(3000, 512)) + 1j * rng.normal(size=(3000, 512))
    w = np.linspace(2.0, 3.0, 512)
    masks = np.full((4, 512), 0.5)

    start = threading.Barrier(4)
    running = threading.Event()
    library = set()

    def sample():
        start.wait()
        while not running.is_set():
            library.update(tasks() - theirs)

    def call(function):
        start.wait()
        for _ in range(3):
            function()

    callers = [
        threading.Thread(target=call, args=(lambda: vx.noise_signal(spectra, w, masks),)),
        threading.Thread(target=call, args=(lambda: vexlume.measure(
            spectra, w, masks, seed=1, progress=False),)),
    ]
    sampler = threading.Thread(target=sample)
    for thread in [sampler, *callers]:
        thread.start()
    # Threads that are not the library's: those there before the calls (the
    # interpreter's, NumPy's, a sanitizer's), ours among them.
    theirs = tasks()
    start.wait()
    for caller in callers:
        caller.join()
    running.set()
    sampler.join()
    print(len(library), len(tasks() - theirs))
""")


def test_one_call_into_each_module_at_once_stays_within_the_thread_count(python_subprocess):
    result = python_subprocess(BOTH_MODULES_AT_ONCE,
                               env={"VEXLUME_NUM_THREADS": "3", "OMP_NUM_THREADS": "1",
                                    "OPENBLAS_NUM_THREADS": "1"}, timeout=60)
    assert result.returncode == 0, result.stderr
    seen, left = map(int, result.stdout.split())
    # Two pools would start 2 × 3 workers; the workers outlive the calls.
    assert 1 <= seen <= 3
    assert left <= 3


def test_both_modules_load_the_same_core(python_subprocess):
    code = textwrap.dedent("""
        import _lib_vexlume, vexlume._native
        with open("/proc/self/maps") as maps:
            print(sorted({line.split()[-1] for line in maps if "vexlume_core" in line}))
    """)
    result = python_subprocess(code)
    assert result.returncode == 0, result.stderr
    loaded = eval(result.stdout)
    assert len(loaded) == 1 and loaded[0].endswith("libvexlume_core.so")


# A measurement on one thread, its mean field estimated from whole nodes of rows and
# from a part node, and its store read twice: no worker of the pool may start.
ONE_THREAD = textwrap.dedent("""
    import os, numpy as np, vexlume

    def tasks():
        return set(map(int, os.listdir("/proc/self/task")))

    theirs = tasks()
    w = np.linspace(1.2e15, 1.3e15, 256)
    spectra = np.random.default_rng(1).normal(size=(700, 256)) + 1e-6j
    vexlume.measure(spectra, w, np.full((2, 256), 0.5), seed=1, threads=1, progress=False)
    print(len(tasks() - theirs))
""")


def test_a_measurement_on_one_thread_starts_no_worker(python_subprocess):
    result = python_subprocess(ONE_THREAD, env={"OMP_NUM_THREADS": "1",
                                                "OPENBLAS_NUM_THREADS": "1"}, timeout=60)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == 0
