"""Builds the korvane extension against an installed libkorvane (found with pkg-config, e.g.
after `make install`; set PKG_CONFIG_PATH for another prefix). pybind11's headers come from
Debian's pybind11-dev. Use: pip install --no-build-isolation ./python
"""
import os
import shlex
import shutil
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def pkg_config(*args):
    try:
        out = subprocess.run(["pkg-config", *args, "korvane"], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as failure:
        raise SystemExit(
            "korvane: libkorvane was not found by pkg-config; run `make install` first "
            "(or point PKG_CONFIG_PATH at its lib/pkgconfig)"
        ) from failure
    return shlex.split(out)


class BuildWithStubs(build_ext):
    """Puts korvane.pyi beside the built module."""

    def run(self):
        super().run()
        shutil.copyfile(os.path.join(HERE, "korvane.pyi"), os.path.join(self.build_lib, "korvane.pyi"))


sources = sorted(os.path.join(HERE, "src", f) for f in os.listdir(os.path.join(HERE, "src")) if f.endswith(".cpp"))
sources += [os.path.join(ROOT, "tools", "readings", f) for f in ("readings.cpp", "vocabulary.cpp", "selection.cpp", "processes.cpp", "sampler.cpp")]
# The history store (korvane.history()), with Debian's libzstd.
sources += [os.path.join(ROOT, "tools", "store", f) for f in ("encoding.cpp", "frames.cpp", "channels.cpp", "writer.cpp", "reader.cpp", "recording.cpp")]
libdir = pkg_config("--variable=libdir")[0]

setup(
    ext_modules=[
        Extension(
            "korvane",
            sources=sources,
            language="c++",
            include_dirs=[os.path.join(ROOT, "tools")],
            extra_compile_args=["-std=c++20", "-fvisibility=hidden"] + pkg_config("--cflags"),
            extra_link_args=pkg_config("--libs") + ["-lzstd", "-Wl,-rpath," + libdir],
        )
    ],
    cmdclass={"build_ext": BuildWithStubs},
)
