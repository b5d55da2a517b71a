"""Stand-in modules for link deliverables that cannot be imported yet.

install() registers, for each of the six link modules under <root>.variable
that cannot be imported, a module in sys.modules holding a plain class of the
link's name that does nothing.  A module that exists is never shadowed; one
that exists but fails to load lets its error through.
"""

import importlib
import sys
import types

LINKS = (
    ("socketLink", "SocketLink"),
    ("radioLink", "RadioLink"),
    ("ladderLink", "LadderLink"),
    ("registerLink", "RegisterLink"),
    ("brokerLink", "BrokerLink"),
    ("stepperLink", "StepperLink"),
)


def _standin(full_name, class_name):
    module = types.ModuleType(full_name, f"Stand-in for {class_name} (not built yet).")
    module.__qor_standin__ = True

    def __init__(self, *args, **kwargs):
        pass

    cls = type(class_name, (), {"__init__": __init__, "__module__": full_name})
    setattr(module, class_name, cls)
    return module


def install(root="Qor"):
    """Register stand-ins for the missing link modules; returns their full names."""
    installed = []
    for module_name, class_name in LINKS:
        full_name = f"{root}.variable.{module_name}"
        try:
            importlib.import_module(full_name)
            continue
        except ModuleNotFoundError as e:
            # only the module itself (or its package) missing; a module that
            # fails on a missing import of its own is broken, not missing
            if not (e.name == full_name or full_name.startswith(f"{e.name}.")):
                raise
        module = _standin(full_name, class_name)
        sys.modules[full_name] = module
        parent = sys.modules.get(f"{root}.variable")
        if parent is not None:
            setattr(parent, module_name, module)
        installed.append(full_name)
    return installed


def is_standin(module):
    return getattr(module, "__qor_standin__", False)
