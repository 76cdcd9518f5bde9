"""`cmake --install` puts the package into the site-packages of the Python it
was built for, under the prefix and DESTDIR: imported from there alone, it works."""

import os
import pathlib
import subprocess
import sys

import pytest


def test_the_staged_install_imports(tmp_path):
    build = os.environ.get("PLODA_BUILD_DIR")
    if not build:
        pytest.fail("PLODA_BUILD_DIR must name the build directory to install from")
    cmake = os.environ.get("PLODA_CMAKE", "cmake")
    stage = tmp_path / "stage"
    subprocess.run([cmake, "--install", build, "--prefix", "/usr/local"], check=True, capture_output=True,
                   env={**os.environ, "DESTDIR": str(stage)})
    relative = subprocess.run(
        [sys.executable, "-c",
         "import os, sysconfig; print(os.path.relpath(sysconfig.get_path('platlib'), sysconfig.get_path('data')))"],
        check=True, capture_output=True, text=True).stdout.strip()
    site = stage / "usr" / "local" / relative
    package = site / "ploda"
    names = {p.name for p in package.iterdir()}
    assert {"__init__.py", "__init__.pyi", "py.typed"} <= names
    assert any(n.startswith("_ploda.") and n.endswith(".so") for n in names)
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    environment["PYTHONPATH"] = str(site)
    check = subprocess.run(
        [sys.executable, "-c",
         "import ploda; print(ploda.__file__); assert ploda.decompress(ploda.compress(b'x' * 1000)) == b'x' * 1000"],
        cwd=tmp_path, env=environment, capture_output=True, text=True)
    assert check.returncode == 0, check.stderr
    assert pathlib.Path(check.stdout.strip()).is_relative_to(package)
