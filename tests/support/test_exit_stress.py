"""The exit stress (exit_stress.py) per family: child interpreters that end
at random moments while the runtime's threads and host threads are busy in
our code.  A few children per family in the default run; QOR_EXIT_STRESS=N
runs N per family (e.g. 300 for a measurement)."""

import os

import pytest

import exit_stress

PER_FAMILY = int(os.environ.get("QOR_EXIT_STRESS", "4"))


@pytest.mark.parametrize("family", list(exit_stress.FAMILIES))
def test_children_end_cleanly_at_any_moment(family):
    seed, results = exit_stress.run([family], PER_FAMILY, jobs=2)
    bad = [r for r in results[family] if r["bad"]]
    assert not bad, exit_stress.report(seed, results)
