#!/usr/bin/env python3
"""Checks the dynamic symbols of the runtime's device libraries (libqxrt_<variant>.so).

A device library is runtime/ alone: it leaves the driver's functions to the driver library that
every device program links, needs nothing but the C and C++ system libraries otherwise, and holds
nothing of the other folders. From `nm -D -C` of each library:
  - every driver function that runtime/base/tnx_driver.h declares is undefined, and no tnx_* is defined;
  - every other undefined symbol carries a version of the system libraries (@GLIBC_, @GLIBCXX_,
    @CXXABI_, @GCC_) or is one of the toolchain's weak hooks;
  - every defined symbol is the standard library's (std::, __gnu_cxx::) or names only identifiers
    of runtime/'s own sources (its subfolders' too, not its tests'): its C name, or each name it has
    inside namespace qxdk.

Usage: scripts/check_device_symbols.py [--root DIR] [--nm NM] LIBRARY... Prints one line per
breach ("path: ..."), counts them on standard error and exits with status 1 when there is any,
0 otherwise; 2 when nm cannot list a library.
"""
import argparse
import os
import re
import subprocess
import sys

DRIVER_HEADER = "runtime/base/tnx_driver.h"
DRIVER_FUNCTION = re.compile(r"\b(tnx_\w+)\s*\(")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
SYSTEM_VERSIONS = ("@GLIBC_", "@GLIBCXX_", "@CXXABI_", "@GCC_")
# Weak references the compiler's start files leave in every shared library.
TOOLCHAIN_HOOKS = {"__gmon_start__", "__cxa_finalize", "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable"}
STANDARD = ("std::", "__gnu_cxx::", "__cxxabiv1::")
# Demangled prefixes of the symbols that belong to a type, a variable or a function.
SPECIAL_PREFIXES = ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ", "construction vtable for ",
                    "guard variable for ", "TLS init function for ", "TLS wrapper function for ",
                    "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ",
                    "reference temporary #0 for ")
QXDK_NAME = re.compile(r"qxdk::(?:\(anonymous namespace\)::)?([A-Za-z_]\w*)")
UNDEFINED_TYPES = {"U", "w", "v"}


def runtime_identifiers(root):
    """Every identifier written in runtime/'s own sources, in its subfolders too (its tests excluded)."""
    names = set()
    for folder, subfolders, files in os.walk(os.path.join(root, "runtime")):
        subfolders[:] = sorted(d for d in subfolders if d != "tests")
        for name in sorted(files):
            if name.endswith((".h", ".cpp", ".def")):
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    names.update(IDENTIFIER.findall(f.read()))
    return names


def driver_functions(root):
    with open(os.path.join(root, DRIVER_HEADER), encoding="utf-8") as f:
        return sorted(set(DRIVER_FUNCTION.findall(f.read())))


def dynamic_symbols(nm, library):
    """[(type letter, demangled name with its version)] of the library's dynamic symbol table."""
    done = subprocess.run([nm, "-D", "-C", library], capture_output=True, text=True)
    if done.returncode != 0:
        raise OSError(done.stderr.strip() or f"{nm} failed with status {done.returncode}")
    symbols = []
    for line in done.stdout.splitlines():
        m = re.match(r"^(?:[0-9a-fA-F]+)?\s+([A-Za-z])\s+(.+)$", line)
        if m is not None:
            symbols.append((m.group(1), m.group(2).strip()))
    return symbols


def owner_names(symbol):
    """The names that say whose a defined symbol is, or None for the standard library's."""
    name = symbol.split("@")[0]
    for prefix in SPECIAL_PREFIXES:
        if name.startswith(prefix):
            name = name[len(prefix):]
            break
    if name.startswith(STANDARD):
        return None
    ours = [n for n in QXDK_NAME.findall(name) if n != "operator"]
    if "qxdk::" in name:
        return ours
    m = IDENTIFIER.match(name)
    return [m.group(0)] if m else [name]


def check_library(library, nm, drivers, identifiers):
    breaches = []
    symbols = dynamic_symbols(nm, library)
    undefined = {name.split("@")[0] for kind, name in symbols if kind in UNDEFINED_TYPES}
    for function in drivers:
        if function not in undefined:
            breaches.append(f"{library}: the driver function {function} is not left undefined")
    for kind, name in symbols:
        plain = name.split("@")[0]
        if kind in UNDEFINED_TYPES:
            if plain in drivers or name.startswith("tnx_"):
                continue
            if any(version in name for version in SYSTEM_VERSIONS) or plain in TOOLCHAIN_HOOKS:
                continue
            breaches.append(f"{library}: needs {name}, which is neither a driver function nor the system libraries'")
            continue
        if plain.startswith("tnx_"):
            breaches.append(f"{library}: defines the driver function {name}")
            continue
        names = owner_names(name)
        if names is None:
            continue
        foreign = [n for n in names if n not in identifiers]
        if foreign or not names:
            breaches.append(f"{library}: defines {name}, which is not of runtime/ ({', '.join(foreign) or name})")
    return breaches


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the repository whose runtime/ the libraries are built from (default: this one)")
    parser.add_argument("--nm", default="aarch64-linux-gnu-nm", help="the nm of the device toolchain")
    parser.add_argument("libraries", nargs="+")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    drivers = driver_functions(root)
    identifiers = runtime_identifiers(root)
    breaches = []
    for library in args.libraries:
        try:
            breaches += check_library(library, args.nm, drivers, identifiers)
        except OSError as e:
            print(f"{library}: cannot list its dynamic symbols: {e}", file=sys.stderr)
            return 2
    for breach in breaches:
        print(breach)
    if breaches:
        print(f"device symbol check: {len(breaches)} breach(es)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
