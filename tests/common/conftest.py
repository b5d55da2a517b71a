"""The six link classes, for CommonKit's link type names."""
import importlib

import pytest

LINKS = (
    ("socketLink", "SocketLink"),
    ("radioLink", "RadioLink"),
    ("ladderLink", "LadderLink"),
    ("registerLink", "RegisterLink"),
    ("brokerLink", "BrokerLink"),
    ("stepperLink", "StepperLink"),
)


@pytest.fixture
def link_classes():
    """{class name: the class registered for that link module}"""
    return {cls: getattr(importlib.import_module(f"Qor.variable.{mod}"), cls) for mod, cls in LINKS}
