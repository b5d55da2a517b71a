"""Link modules that are not built yet are stood in for, so CommonKit's link
type names can be tested today (real modules are never shadowed)."""
import importlib

import pytest

from standins.missing_links import LINKS, install

install()


@pytest.fixture
def link_classes():
    """{class name: the class registered for that link module}"""
    return {cls: getattr(importlib.import_module(f"Qor.variable.{mod}"), cls) for mod, cls in LINKS}
