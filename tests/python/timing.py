"""Timing checks that hold on a loaded machine, for the tests that compare
timings taken in one run (the interpreter lock's sharing, other threads
running while the engine works). CI runs three Python suites and a
sanitizer build at once, beside other work: a scheduler that preempts the
process for tens of milliseconds can decide one measurement, but rarely
decides the same check several times running, where the stall such a check
looks for shows in every attempt."""

ATTEMPTS = 3


def holds_in_one_attempt(measure, attempts=ATTEMPTS):
    """Calls `measure(attempt)` (attempt 0, 1, ...), which returns whether the
    timing held and the figures that show it, until it holds, at most
    `attempts` times. Returns whether it held and every attempt's figures,
    for the failure's message."""
    figures = []
    for attempt in range(attempts):
        held, shown = measure(attempt)
        figures.append(shown)
        if held:
            return True, figures
    return False, figures
