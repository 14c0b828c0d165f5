"""What the Python benchmarks share of their command lines: --help gives a
benchmark's whole description as it is laid out in its docstring, and
builds are named as LABEL=PKG, or by the package folder's full path when no
label is given, never two by one name."""
import argparse
import pathlib
import sys


def command_line(description):
    """An argument parser whose --help shows `description` whole, as written."""
    return argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)


def named(argument):
    """(label, package) of a [LABEL=]PKG argument."""
    label, equals, path = argument.partition("=")
    if not equals or pathlib.Path(argument).is_dir():
        return str(pathlib.Path(argument).resolve()), argument
    return label, path


def named_packages(arguments):
    """(label, package) of each [LABEL=]PKG argument; exits where two share a label."""
    packages = [named(argument) for argument in arguments]
    if len({label for label, _ in packages}) < len(packages):
        sys.exit("two packages of one name: give them labels (LABEL=PKG)")
    return packages
