import pytest

from Qor.data.argSpec import ArgSpec
from Qor.data.routineSpec import RoutineSpec


def test_arg_spec_defaults_and_setter():
    assert (ArgSpec().getParamName(), ArgSpec().getParamType()) == ("", "")
    a = ArgSpec("speed")
    assert (a.getParamName(), a.getParamType()) == ("speed", "")
    a.setParam(type="int", name="n")
    assert (a.getParamName(), a.getParamType()) == ("n", "int")


@pytest.mark.parametrize("call,named", [
    (lambda: ArgSpec(None), "paramName"),
    (lambda: ArgSpec("a", 1), "paramType"),
    (lambda: ArgSpec(1, 1), "paramName"),
    (lambda: ArgSpec("a", "t").setParam(None, 1), "name"),
    (lambda: ArgSpec("a", "t").setParam("n", b"t"), "type"),
    (lambda: RoutineSpec("f", None, []), "paramList"),
    (lambda: RoutineSpec("f", [], {}), "returnList"),
    (lambda: RoutineSpec(1, None, {}), "funcName"),
    (lambda: RoutineSpec("f", (), []), "paramList"),
    (lambda: RoutineSpec("f", [], []).parse({}), "jsonData"),
    (lambda: RoutineSpec("f", [], []).setFuncName(None), "name"),
])
def test_kind_errors_name_the_first_wrong_argument(call, named):
    with pytest.raises(TypeError, match=f"Argument '{named}' has incorrect type"):
        call()


def test_setter_refusal_keeps_members():
    a = ArgSpec("a", "t")
    with pytest.raises(TypeError):
        a.setParam("b", 1)
    assert (a.getParamName(), a.getParamType()) == ("a", "t")


def test_arity_errors():
    with pytest.raises(TypeError):
        ArgSpec().setParam("only")
    with pytest.raises(TypeError):
        RoutineSpec("f", [])


def test_lists_are_shared_with_the_creator():
    params, results = [ArgSpec("A", "T")], []
    r = RoutineSpec("F", params, results)
    assert r.getParamDataList() is params and r.getReturnDataList() is results
    params.append(ArgSpec("B", "U"))
    r.addReturnData(ArgSpec("R", "V"))
    assert results[0].getParamName() == "R"
    assert r.toJson() == {
        "funcName": "F",
        "paramList": [{"name": "A", "type": "T"}, {"name": "B", "type": "U"}],
        "returnList": [{"name": "R", "type": "V"}],
    }


def test_to_json_shape_and_fresh_results():
    a = ArgSpec("A", "T")
    r = RoutineSpec("F", [], [])
    assert r.toJson() == {"funcName": "F", "paramList": [], "returnList": []}
    r.addParamData(a)
    r.addParamData(a)
    first, second = r.toJson(), r.toJson()
    assert list(first) == ["funcName", "paramList", "returnList"]
    assert list(first["paramList"][0]) == ["name", "type"]
    assert first["paramList"] == [{"name": "A", "type": "T"}] * 2
    first["paramList"].clear()
    first["funcName"] = "G"
    assert second == r.toJson() and r.getFuncName() == "F" and len(r.getParamDataList()) == 2


def test_parse_changes_nothing():
    r = RoutineSpec("F", [ArgSpec("A", "T")], [])
    assert r.parse('{"funcName": "G"}') is None
    assert r.getFuncName() == "F" and len(r.getParamDataList()) == 1


def test_to_json_fails_on_an_element_without_getters():
    r = RoutineSpec("F", [ArgSpec("A", "T")], [])
    r.addParamData(5)
    with pytest.raises(AttributeError, match="getParamName"):
        r.toJson()


@pytest.mark.parametrize("call", [
    lambda: RoutineSpec("F", [], []).getFuncName(1),
    lambda: RoutineSpec("F", [], []).getFuncName(name="F"),
    lambda: RoutineSpec.__new__(RoutineSpec).getFuncName(),
    lambda: RoutineSpec.getFuncName(ArgSpec("F")),
])
def test_get_func_name_refuses_arguments_and_foreign_or_unmade_objects(call):
    with pytest.raises(TypeError):
        call()
