"""The build back end of the kestrana package (the hooks pip calls to build
it), in the standard library alone.

pip builds the package with it offline, in an environment that has nothing
but pip and setuptools: the module is made by the project's own CMake build
(the kit's libraries linked in, pybind11 and the compiler from the system),
and the wheel is written here, as a zip file with its metadata and RECORD.
Nothing is asked of the package index: the hooks require no package.

    pip install --no-build-isolation .
    pip wheel --no-build-isolation .
    pip install -C build-dir=DIR .      (keep the CMake tree, for rebuilds)

Only CPython wheels are made; CMake and a C++ compiler must be on PATH.
The name, summary and required Python come from pyproject.toml's [project],
the version from the top CMakeLists.txt, the one place it is set.
"""
import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "kestrana"
# What an sdist leaves out when the tree is no git checkout.
NOT_SOURCE = re.compile(r"^(build[^/]*|\.git|dist|__pycache__)$")


def _project():
    """[project]'s string values, the version added. The table holds only
    `key = "text"` lines, which this reads without a TOML library (tomllib
    is newer than the oldest Python the package supports)."""
    values, section = {}, None
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line.startswith("["):
                section = line
            elif section == "[project]" and line:
                key, _, value = (part.strip() for part in line.partition("="))
                if value.startswith('"') and value.endswith('"'):
                    values[key] = value[1:-1]
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"^project\(\w+ VERSION ([0-9.]+)", f.read(), re.M)
    if not found or values.get("name") != PACKAGE:
        raise RuntimeError("pyproject.toml must name the package kestrana, and the top "
                           "CMakeLists.txt its version")
    values["version"] = found.group(1)
    return values


def _tag():
    """The wheel's tag: this interpreter, its ABI and its platform."""
    if sys.implementation.name != "cpython":
        raise RuntimeError("the kestrana module is built for CPython only")
    python = "cp%d%d" % sys.version_info[:2]
    soabi = sysconfig.get_config_var("SOABI") or ""  # cpython-311-x86_64-linux-gnu
    abi = "cp" + soabi.split("-")[1] if soabi.startswith("cpython-") else python
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{python}-{abi}-{platform}"


def _dist_info(project):
    return f"{PACKAGE}-{project['version']}.dist-info"


def _metadata_files(project):
    metadata = (f"Metadata-Version: 2.1\nName: {PACKAGE}\nVersion: {project['version']}\n"
                f"Summary: {project.get('description', '')}\n"
                f"Requires-Python: {project.get('requires-python', '>=3')}\n")
    wheel = (f"Wheel-Version: 1.0\nGenerator: {PACKAGE} wheelbuild\n"
             f"Root-Is-Purelib: false\nTag: {_tag()}\n")
    return {"METADATA": metadata, "WHEEL": wheel, "top_level.txt": PACKAGE + "\n"}


def _run(command):
    # pip shows the output of a failed build; the build's own lines go to
    # standard error, which pip keeps apart from what a hook returns.
    subprocess.run(command, check=True, stdout=sys.stderr)


def _build(build_dir):
    """Builds the package in build_dir; returns its folder there."""
    cmake = shutil.which("cmake")
    if not cmake:
        raise RuntimeError("building kestrana needs cmake on PATH")
    _run([cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
          "-DKESTRANA_PYTHON=ON", "-DKESTRANA_BUILD_TESTS=OFF", "-DKESTRANA_BUILD_PROGRAMS=OFF",
          "-DKESTRANA_INSTALL=OFF", "-DBUILD_SHARED_LIBS=OFF",
          "-DPython3_EXECUTABLE=" + sys.executable])
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    _run([cmake, "--build", build_dir, "--target", "kestrana_python", "--parallel", jobs])
    return os.path.join(build_dir, "python", "site", PACKAGE)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def _zip_time():
    # A wheel of the same sources is the same bytes when SOURCE_DATE_EPOCH
    # says when they were made; zip files begin in 1980.
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
    return tuple(time.gmtime(epoch))[:6]


def _write_wheel(wheel_directory, package_dir, project):
    name = f"{PACKAGE}-{project['version']}-{_tag()}.whl"
    path = os.path.join(wheel_directory, name)
    record = []
    when = _zip_time()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        def add(arcname, data, mode=0o644):
            info = zipfile.ZipInfo(arcname, when)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            record.append(_record_line(arcname, data))

        for entry in sorted(os.listdir(package_dir)):
            source = os.path.join(package_dir, entry)
            if os.path.isfile(source) and not entry.endswith(".pyc"):
                with open(source, "rb") as f:
                    data = f.read()
                add(f"{PACKAGE}/{entry}", data, os.stat(source).st_mode & 0o755)
        info = _dist_info(project)
        for entry, text in _metadata_files(project).items():
            add(f"{info}/{entry}", text.encode())
        record.append(f"{info}/RECORD,,\n")
        last = zipfile.ZipInfo(f"{info}/RECORD", when)
        last.external_attr = 0o100644 << 16
        wheel.writestr(last, "".join(record), zipfile.ZIP_DEFLATED)
    return name


# The hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    info = os.path.join(metadata_directory, _dist_info(project))
    os.makedirs(info, exist_ok=True)
    for entry, text in _metadata_files(project).items():
        with open(os.path.join(info, entry), "w", encoding="utf-8") as f:
            f.write(text)
    return _dist_info(project)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    build_dir = (config_settings or {}).get("build-dir")
    if build_dir:
        return _write_wheel(wheel_directory, _build(os.path.abspath(build_dir)), project)
    with tempfile.TemporaryDirectory(prefix="kestrana-wheel-") as scratch:
        return _write_wheel(wheel_directory, _build(scratch), project)


def _source_files():
    try:
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True,
                                capture_output=True).stdout.decode().split("\0")
        return sorted(f for f in listed if f and os.path.isfile(os.path.join(ROOT, f)))
    except (OSError, subprocess.CalledProcessError):
        files = []
        for top, dirs, names in os.walk(ROOT):
            dirs[:] = sorted(d for d in dirs if not NOT_SOURCE.match(d))
            files += [os.path.relpath(os.path.join(top, n), ROOT) for n in names]
        return sorted(files)


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{PACKAGE}-{project['version']}"
    with tarfile.open(os.path.join(sdist_directory, base + ".tar.gz"), "w:gz") as sdist:
        for name in _source_files():
            sdist.add(os.path.join(ROOT, name), f"{base}/{name}", recursive=False)
        pkg_info = _metadata_files(project)["METADATA"].encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        sdist.addfile(info, io.BytesIO(pkg_info))
    return base + ".tar.gz"
