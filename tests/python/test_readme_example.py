"""The README's Python example runs and prints what it says."""

import os
import pathlib
import subprocess
import sys

import ploda
from conftest import REPOSITORY

MARKER = "<!-- Python example"


def readme_example():
    text = (REPOSITORY / "README.md").read_text()
    after = text[text.index(MARKER):]
    start = after.index("```python\n") + len("```python\n")
    return after[start:after.index("```", start)]


def test_the_readme_example_runs(tmp_path):
    # The package under test, wherever the run was started from.
    environment = {**os.environ, "PYTHONPATH": str(pathlib.Path(ploda.__file__).parents[1])}
    run = subprocess.run([sys.executable, "-c", readme_example()], cwd=tmp_path, env=environment,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    method, compressed, uncompressed, crc = run.stdout.split()
    assert (method, uncompressed, len(crc)) == ("deflate", "13000", 8) and int(compressed) < 13000
