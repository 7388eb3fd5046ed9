"""DataLabNode and the two node-name functions answered by the module itself."""
import pytest

from _pvl_py import DataLabNode, get_data_lab_node_id, get_lookalike_media_node_names_from_data_lab_data_type

MEMBERS = [("Users", 1), ("Segments", 2), ("Demographics", 3), ("Embeddings", 4), ("Statistics", 5)]


@pytest.mark.parametrize("name,value", MEMBERS)
def test_members(name, value):
    member = getattr(DataLabNode, name)
    assert type(member) is DataLabNode
    assert member is getattr(DataLabNode, name)
    assert int(member) == value
    assert repr(member) == "DataLabNode." + name
    assert member == value and value == member and not member != value
    assert member != value + 1


def test_member_order_in_class():
    names = [n for n in vars(DataLabNode) if not n.startswith("_")]
    assert names == [n for n, _ in MEMBERS]


@pytest.mark.parametrize("left,right,equal", [
    (DataLabNode.Users, DataLabNode.Users, True),
    (DataLabNode.Users, DataLabNode.Segments, False),
    (DataLabNode.Users, True, True),
    (DataLabNode.Segments, True, False),
    (DataLabNode.Users, 0, False),
    (DataLabNode.Users, "Users", False),
    (DataLabNode.Users, 1.0, False),  # a float has no __index__: identity fallback
    (DataLabNode.Users, 1 << 80, False),
    (DataLabNode.Users, None, False),
])
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_index_objects_compare_by_value():
    class Idx:
        def __index__(self):
            return 3
    assert DataLabNode.Demographics == Idx()


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_is_not_supported(op):
    with pytest.raises(TypeError):
        eval("DataLabNode.Users %s DataLabNode.Segments" % op)
    with pytest.raises(TypeError):
        eval("DataLabNode.Users %s 3" % op)


def test_members_are_unhashable_and_read_only():
    with pytest.raises(TypeError):
        hash(DataLabNode.Users)
    with pytest.raises(AttributeError):
        DataLabNode.Users.value = 3


@pytest.mark.parametrize("node,default,mdcr", [
    (DataLabNode.Users, "dataset_users", "matching"),
    (DataLabNode.Segments, "dataset_segments", "segments"),
    (DataLabNode.Demographics, "dataset_demographics", "demographics"),
    (DataLabNode.Embeddings, "dataset_embeddings", "embeddings"),
    (DataLabNode.Statistics, "publisher_data_statistics", "publisher_data_statistics"),
])
def test_node_ids(node, default, mdcr):
    assert get_data_lab_node_id(node, []) == default
    assert get_data_lab_node_id(node, ["mdcr_data_node_names", "X"]) == default
    assert get_data_lab_node_id(node, ["X", "MDCR_DATA_NODE_NAMES"]) == mdcr
    assert get_data_lab_node_id(input=node, flags=("MDCR_DATA_NODE_NAMES",)) == mdcr


def test_node_id_refuses_int_node():
    with pytest.raises(TypeError) as err:
        get_data_lab_node_id(1, [])
    assert str(err.value) == "argument 'input': 'int' object cannot be converted to 'DataLabNode'"


@pytest.mark.parametrize("data_type,name", [
    ("MATCHING_DATA", "matching"), ("SEGMENTS_DATA", "segments"), ("DEMOGRAPHICS_DATA", "demographics"),
    ("EMBEDDINGS_DATA", "embeddings"), ("USERS_DATA", "Unknown"), ("matching_data", "Unknown"), ("", "Unknown"),
    ("MATCHING_DATA ", "Unknown"),
])
def test_lookalike_node_names(data_type, name):
    assert get_lookalike_media_node_names_from_data_lab_data_type(data_type) == name
