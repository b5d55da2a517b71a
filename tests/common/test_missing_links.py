import sys

import pytest

from standins.missing_links import LINKS, install, is_standin


@pytest.fixture
def root(tmp_path, monkeypatch, request):
    """A package root of its own with a `variable` folder, removed afterwards."""
    name = f"linkroot_{request.node.name.split('[')[0]}"
    (tmp_path / name / "variable").mkdir(parents=True)
    monkeypatch.syspath_prepend(str(tmp_path))
    yield tmp_path / name
    for key in [k for k in sys.modules if k == name or k.startswith(name + ".")]:
        del sys.modules[key]


def test_stands_in_only_for_missing_modules(root):
    (root / "variable" / "socketLink.py").write_text("class SocketLink:\n    real = True\n")
    installed = install(root.name)
    names = [f"{root.name}.variable.{mod}" for mod, _ in LINKS]
    assert installed == names[1:]
    assert sys.modules[names[0]].SocketLink.real and not is_standin(sys.modules[names[0]])
    for (mod, cls), full in zip(LINKS[1:], names[1:]):
        module = sys.modules[full]
        assert is_standin(module) and getattr(module, cls).__name__ == cls
        getattr(module, cls)(None, name="any")  # accepts any arguments, does nothing
    assert install(root.name) == []  # a second call finds them all


def test_broken_module_is_not_stood_in_for(root):
    (root / "variable" / "ladderLink.py").write_text("import no_such_module_for_ladder\n")
    with pytest.raises(ModuleNotFoundError, match="no_such_module_for_ladder"):
        install(root.name)
