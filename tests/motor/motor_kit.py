"""Helpers shared by the motor link tests."""

from Qor.variable.stepperLink import StepperLink

ADDRESS = "192.0.2.10"


def connected(sim, board_id=1, servo=False, **kwargs):
    link = StepperLink(None, **kwargs)
    assert link.connect(ADDRESS, board_id)
    if servo:
        assert link.setServoOn()
    sim.calls.clear()
    return link
