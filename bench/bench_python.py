"""The Python module against the program, side by side in one run.

Each case pairs a call of the module with the whole program run on the same
data (a subprocess, output to /dev/null), the two taking turns, seven pairs
after a warm-up; it prints the medians of both and the median of the pair by
pair ratios (module / program: below 1 means the module is faster). The data
is the 100 MB mix of bench/compare_restore.sh, made when missing.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_python.py <build>/ploda
(data in $PLODA_BENCH_DIR or /tmp/ploda-bench)
"""

import os
import statistics
import subprocess
import sys
import time

import ploda

PAIRS = 7


def make_mix(directory, program):
    """The mix and its member, as bench/compare_restore.sh makes them."""
    mixed = os.path.join(directory, "mixed")
    if not os.path.exists(mixed):
        script = (
            "(find /usr/include -name '*.h' -type f -print0 | sort -z | xargs -0 cat; "
            "find /usr/lib/python3* -name '*.py' -type f -print0 | sort -z | xargs -0 cat) 2>/dev/null "
            "| head -c 100000000 > \"$0\" || true"
        )
        subprocess.run(["sh", "-c", script, mixed], check=True)
    member = mixed + ".pd"
    if not os.path.exists(member):
        with open(member, "wb") as out:
            subprocess.run([program, "-5", "-c", mixed], stdout=out, check=True)
    return mixed, member


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def program_run(arguments):
    def run():
        with open(os.devnull, "wb") as null:
            subprocess.run(arguments, stdout=null, check=True)
    return run


def compare(name, module_call, program_call):
    module_call()
    program_call()
    module_times, program_times, ratios = [], [], []
    for _ in range(PAIRS):
        a = seconds(module_call)
        b = seconds(program_call)
        module_times.append(a)
        program_times.append(b)
        ratios.append(a / b)
    print(f"{name:<44} {statistics.median(module_times):8.3f} s {statistics.median(program_times):8.3f} s"
          f" {statistics.median(ratios):7.2f}")


def open_read_loop(path):
    """ploda.open(path).read(1 << 20) to the end, when the module has open()."""
    def run():
        with ploda.open(path, "rb") as f:
            while f.read(1 << 20):
                pass
    return run


def main():
    program = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.environ["PLODA_BINARY"])
    directory = os.environ.get("PLODA_BENCH_DIR", "/tmp/ploda-bench")
    os.makedirs(directory, exist_ok=True)
    mixed, member = make_mix(directory, program)
    with open(mixed, "rb") as f:
        plain = f.read()
    with open(member, "rb") as f:
        packed = f.read()
    print(f"ploda {ploda.__version__}, {len(plain)} bytes of the mix, {len(packed)} compressed,"
          f" {os.cpu_count()} processors")
    print(f"{'case (threads 0)':<44} {'module':>10} {'program':>10} {'ratio':>7}")
    compare("decompress(mix) / ploda -dc", lambda: ploda.decompress(packed), program_run([program, "-dc", member]))
    compare("compress(mix, level=5) / ploda -5 -c", lambda: ploda.compress(plain, level=5),
            program_run([program, "-5", "-c", mixed]))
    if hasattr(ploda, "open"):
        compare("open(mix).read(1 << 20) loop / ploda -dc", open_read_loop(member),
                program_run([program, "-dc", member]))


if __name__ == "__main__":
    main()
