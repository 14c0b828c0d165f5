"""The Python tests: suites of the package in this folder, suites that drive
the engine's developer command in qv_dev/. Loading this file puts the folder
on the import path, so that the shared helpers here (grammars.py, lexing.py,
python_process.py, timing.py) import from either."""
