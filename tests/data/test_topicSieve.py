import pytest

from Qor.data.topicSieve import TopicSieve


@pytest.mark.parametrize("value", [None, [1, 2], {"a": 1}, b"x", 1.5])
def test_value_held_as_passed(value):
    t = TopicSieve(value=value, key="k")
    assert t.getKey() == "k" and t.getValue() is value


@pytest.mark.parametrize("key", [1, None, b"k"])
def test_key_kind(key):
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        TopicSieve(key, 1)


def test_both_arguments_required():
    with pytest.raises(TypeError):
        TopicSieve("k")
