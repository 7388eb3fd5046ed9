"""The three audience functions through the module: argument conversion, the audience
list conversion, error prefixes and results."""

import json

import pytest

import _pvl_py as m

ADVERTISER = '{"kind":"advertiser","id":"s","audience_type":"t","mutable":{"name":"n","status":"ready"}}'
LOOKALIKE = '["lookalike","l","s",20,true,null]'
RULE_BASED = '{"kind":"rulebased","id":"r","source_ref":"l","combine":[{"operator":"union","source_ref":"x"}]}'
OTHER = '{"kind":"advertiser","id":"x","audience_type":"t","audience_size":7}'
AUDIENCES = [ADVERTISER, LOOKALIKE, RULE_BASED, OTHER]

FUNCTIONS = [
    (m.get_parameter_payloads, "Failed to get parameter payloads: "),
    (m.get_audience_dependencies, "Failed to get audience dependencies: "),
    (m.does_audience_depend_on_lookalike_audience,
     "Failed to determine if audience depends on lookalike audience for Rovivavi Derizov OZA: "),
]


def test_results():
    assert m.get_audience_dependencies("r", AUDIENCES) == ["l", "s", "x"]
    assert m.get_audience_dependencies(target_ref="s", audiences=tuple(AUDIENCES)) == []
    assert m.does_audience_depend_on_lookalike_audience("r", AUDIENCES) is True
    assert m.does_audience_depend_on_lookalike_audience("x", AUDIENCES) is False
    payloads = m.get_parameter_payloads("r", AUDIENCES)
    assert payloads == (
        '{"generate":{"target_ref":"s","audiences":['
        '{"kind":"advertiser","id":"s","audience_type":"t","audience_size":null,"mutable":null}]},'
        '"lal":{"target_ref":"r","audiences":['
        '{"kind":"lookalike","id":"l","source_ref":"s","reach":20,"exclude_seed_audience":true,"mutable":null},'
        '{"kind":"rulebased","id":"r","source_ref":"l","filters":null,'
        '"combine":[{"operator":"union","source_ref":"x","filters":null}],"mutable":null},'
        '{"kind":"advertiser","id":"x","audience_type":"t","audience_size":7,"mutable":null}]}}')
    assert json.loads(m.get_parameter_payloads("x", AUDIENCES))["lal"] is None


@pytest.mark.parametrize("bad", ["", "{}", ADVERTISER + " x", '{"kind":"advertiser"}', "[1]", '"s"'])
def test_a_text_that_is_no_audience(bad):
    for fn, _ in FUNCTIONS:
        with pytest.raises(OSError) as err:
            fn("s", [ADVERTISER, bad])
        assert str(err.value) == "Failed to convert audience"


@pytest.mark.parametrize("target,audiences,message", [
    ("q", AUDIENCES, "Audience with id 'q' not found"),
    ("a", ['{"kind":"rulebased","id":"a","source_ref":"a"}'], "Node with id 'a' cannot be referenced"),
    ("t", ['{"kind":"rulebased","id":"t","source_ref":"a"}', '{"kind":"rulebased","id":"a","source_ref":"b"}',
           '{"kind":"lookalike","id":"b","source_ref":"a","reach":1}'],
     "Audience with id 'a' is part of a reference cycle"),
])
def test_failures_follow_the_prefix(target, audiences, message):
    for fn, prefix in FUNCTIONS:
        with pytest.raises(OSError) as err:
            fn(target, audiences)
        assert str(err.value) == prefix + message


def test_arguments():
    for fn, _ in FUNCTIONS:
        with pytest.raises(TypeError) as err:
            fn("s", ADVERTISER)
        assert str(err.value).startswith("argument 'audiences'")
        with pytest.raises(TypeError) as err:
            fn(1, [])
        assert str(err.value).startswith("argument 'target_ref'")
        with pytest.raises(TypeError):
            fn("s", [b"{}"])
    with pytest.raises(OSError) as err:
        m.does_audience_depend_on_lookalike_audience("ALL_PUBLISHER_USERS", [])
    assert str(err.value).endswith("Audience with id 'ALL_PUBLISHER_USERS' does not exist")
