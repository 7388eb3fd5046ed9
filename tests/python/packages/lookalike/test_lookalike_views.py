"""The three view scripts that every lookalike room and compute carries,
run for real on a table of activated-audiences configurations."""
import json

import pytest

from lookalike_sandbox import VIEWS, Pipeline

ENTRIES = [
    {"audience_type": "a", "reach": 10, "is_published": True},
    {"audience_type": "b", "reach": 20, "is_published": False},
    {"audience_type": "c", "reach": 30},
    {"audience_type": "d", "reach": 5, "is_published": 1, "extra": "kept"},
]
EMPTY = {"advertiser_manifest_hash": None, "activated_audiences": []}


@pytest.mark.parametrize(
    "config, everything, published",
    [
        (None, EMPTY, EMPTY),
        ("", EMPTY, EMPTY),
        (json.dumps({"advertiser_manifest_hash": "h", "activated_audiences": ENTRIES}),
         {"advertiser_manifest_hash": "h", "activated_audiences": ENTRIES},
         {"advertiser_manifest_hash": "h", "activated_audiences": [ENTRIES[0], ENTRIES[3]]}),
        (json.dumps({"activated_audiences": ENTRIES[1:3]}),
         {"advertiser_manifest_hash": None, "activated_audiences": ENTRIES[1:3]}, EMPTY),
        ("{}", EMPTY, EMPTY),
    ],
)
def test_activated_audience_views(tmp_path, config, everything, published):
    pipeline = Pipeline(tmp_path, "unused", b"")
    mounts = {} if config is None else {"activated_audiences.json": config}
    for name, script_as, expected in (("view_activated_audiences", "run.py", everything),
                                      ("view_published_activated_audiences", "view.py", published)):
        out = pipeline.ok(name, VIEWS / f"{name}.py", mounts, script_as=script_as, package=False)
        text = (out / "activated_audiences.json").read_text()
        assert text == json.dumps(expected)


@pytest.mark.parametrize(
    "config, kept",
    [
        (None, []),
        (json.dumps({"activated_audiences": ENTRIES}), [("a", 10.0), ("d", 5.0)]),
        (json.dumps({"activated_audiences": [{"audience_type": "a", "reach": 10.0, "is_published": True}]}), [("a", 10.0)]),
    ],
)
def test_modelled_insights_view_keeps_published_pairs_in_order(tmp_path, config, kept):
    insights = {"audiences": [{"audience_type": t, "reach": r, "aggregations": [{"id": t}]}
                              for t, r in (("d", 5.0), ("a", 10.0), ("b", 20.0), ("a", 20.0))]}
    pipeline = Pipeline(tmp_path, "unused", b"")
    mounts = {"modelled_audience_insights/segments.json": json.dumps(insights)}
    if config is not None:
        mounts["activated_audiences.json"] = config
    out = pipeline.ok("modelled_audience_insights_view", VIEWS / "modelled_audience_insights_view.py", mounts, package=False)
    result = json.loads((out / "segments.json").read_text())["audiences"]
    assert sorted((a["audience_type"], a["reach"]) for a in result) == sorted(kept)
    assert [a for a in insights["audiences"] if (a["audience_type"], a["reach"]) in kept] == result


def test_modelled_insights_view_needs_the_list(tmp_path):
    pipeline = Pipeline(tmp_path, "unused", b"")
    result = pipeline.run("modelled_audience_insights_view", VIEWS / "modelled_audience_insights_view.py",
                          {"activated_audiences.json": "{}", "modelled_audience_insights/segments.json": '{"audiences": []}'},
                          package=False)
    assert result.returncode == 1 and "KeyError" in result.stderr
