"""The three view scripts that every lookalike room and compute carries,
run for real on a table of activated-audiences configurations."""
import json

import pytest

from lookalike_sandbox import VIEWS, Pipeline, safe_error
from bounded_child import CHECK_BOUND, SLACK, START, VALID_TEXT, BoundedChild, allowed
from concurrent_runs import assert_only_dead_runs_are_removed, assert_pairs_keep_each_other, entries
from node_kills import assert_every_kill_leaves_nothing, visible_files
from request_texts import REQUEST_TEXTS
from hostile_tables import INEXACT_REACHES, WHOLE_REACHES, upload_text
from irregular_files import IRREGULAR, make_irregular, refusal, within_limit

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
    assert result.returncode == 1
    assert safe_error(result) == "The activated audiences file must hold 'activated_audiences' as a list"
    assert list(pipeline.outputs["modelled_audience_insights_view"].iterdir()) == []


def _entry(**fields):
    return {"activated_audiences": [dict({"audience_type": "a", "reach": 10, "is_published": True}, **fields)]}


REQUEST = "The activated audiences file"
ENTRY = "Every activated audience"
# A malformed activated-audiences file and the safe error every view refuses it with.
MALFORMED = {
    "invalid JSON": (b'{"activated_audiences": [', f"{REQUEST} is not valid JSON"),
    "not UTF-8": (b'{"activated_audiences": ["\xff"]}', f"{REQUEST} is not UTF-8 text"),
    "deep nesting": (b'{"activated_audiences": ' + b"[" * 5000 + b"]" * 5000 + b"}",
                     f"{REQUEST} is nested deeper than 32 levels"),
    "too many values": (b"[" + b"0," * 1_000_000 + b"0]", f"{REQUEST} holds more than 1000000 values"),
    # An object member is a key and a value: 500,000 members are past the limit.
    "members past the limit": (REQUEST_TEXTS["members past the limit"][0], f"{REQUEST} holds more than 1000000 values"),
    "a list": (b"[]", f"{REQUEST} must be a JSON object"),
    "the list a text": (b'{"activated_audiences": "x"}', f"{REQUEST} must hold 'activated_audiences' as a list"),
    "the list null": (b'{"activated_audiences": null}', f"{REQUEST} must hold 'activated_audiences' as a list"),
    "an entry a text": (b'{"activated_audiences": ["a"]}', f"{REQUEST} must hold in 'activated_audiences' only objects"),
    "a type not a text": (json.dumps(_entry(audience_type=3)).encode(), f"{ENTRY} must give 'audience_type' as a text"),
    "NaN reach": (json.dumps(_entry(reach=float("nan"))).encode(), f"{REQUEST} is not valid JSON"),
    # A number's range is judged on its text, before it is converted, as the package reads it.
    "infinite reach": (b'{"activated_audiences": [{"audience_type": "a", "reach": 1e999}]}',
                       f"{REQUEST} holds a number out of range"),
    "fractional reach": (json.dumps(_entry(reach=10.5)).encode(), f"{ENTRY} must give 'reach' as a whole number"),
    "reach a text": (json.dumps(_entry(reach="10")).encode(), f"{ENTRY} must give 'reach' as a whole number"),
    "reach true": (json.dumps(_entry(reach=True)).encode(), f"{ENTRY} must give 'reach' as a whole number"),
    "no reach": (b'{"activated_audiences": [{"audience_type": "a"}]}', f"{ENTRY} must give 'reach' as a whole number"),
    # A reach is compared as written: one that only reads as a whole float is no whole number.
    **{f"a reach written {reach}": (upload_text(_entry(reach=reach)).encode(), f"{ENTRY} must give 'reach' as a whole number")
       for reach in INEXACT_REACHES},
    "hash an object": (b'{"advertiser_manifest_hash": {}, "activated_audiences": []}',
                       f"{REQUEST} must give 'advertiser_manifest_hash' as a text"),
    "too many entries": (json.dumps({"activated_audiences": [_entry()["activated_audiences"][0]] * 1001}).encode(),
                         f"{REQUEST} holds 1001 activated audiences; at most 1000 are allowed"),
    # An integer of more digits than the largest float is out of range on its text, unread (401
    # digits once overflowed a float; 5,000 passed the parser's digit limit).
    "a reach of 401 digits": (b'{"activated_audiences": [{"audience_type": "a", "reach": 1' + b"0" * 400 + b"}]}",
                              f"{REQUEST} holds a number out of range"),
    "a reach of 5,000 digits": (b'{"activated_audiences": [{"audience_type": "a", "reach": 1' + b"0" * 4999 + b"}]}",
                                f"{REQUEST} holds a number out of range"),
    # At 309 digits, the largest float's, a number a float holds is read (and its reach judged);
    # one past the largest float, or of 310 digits, is out of range.
    "a reach of 309 digits a float holds": (b'{"activated_audiences": [{"audience_type": "a", "reach": 1' + b"0" * 308
                                            + b"}]}", f"{ENTRY} must give 'reach' within [0, 100]"),
    "a reach of 309 digits past the largest float": (b'{"activated_audiences": [{"audience_type": "a", "reach": '
                                                     + b"9" * 309 + b"}]}", f"{REQUEST} holds a number out of range"),
    "a reach of 310 digits": (b'{"activated_audiences": [{"audience_type": "a", "reach": 1' + b"0" * 309 + b"}]}",
                              f"{REQUEST} holds a number out of range"),
    "a negative reach": (json.dumps(_entry(reach=-5)).encode(), f"{ENTRY} must give 'reach' within [0, 100]"),
    # Read as an infinity, which a view would write as no JSON.
    "an infinity under another key": (b'{"activated_audiences": [{"audience_type": "a", "reach": 10, "x": [1e400]}]}',
                                      f"{REQUEST} holds a number out of range"),
    # An unterminated string of escaped quotes: what it costs to check is the cost test's concern
    # (a check that goes back over the text fails that test, in seconds, and hangs none of these).
    "a string of escaped quotes left open": (b'{"activated_audiences": ["' + b'\\"' * 1_000,
                                             f"{REQUEST} is not valid JSON"),
}
VIEW_SCRIPTS = {"view_activated_audiences": ("run.py", "activated_audiences.json"),
                "view_published_activated_audiences": ("view.py", "activated_audiences.json"),
                "modelled_audience_insights_view": ("run.py", "segments.json")}


@pytest.mark.parametrize("view", sorted(VIEW_SCRIPTS))
@pytest.mark.parametrize("case", sorted(MALFORMED))
def test_a_malformed_activated_audiences_file_is_refused_with_no_output(tmp_path, view, case):
    """Read as the create node reads it: every malformed file ends the view with a safe error and
    a failure status, and the view writes nothing."""
    content, message = MALFORMED[case]
    script_as, _ = VIEW_SCRIPTS[view]
    pipeline = Pipeline(tmp_path, "unused", b"")
    mounts = {"activated_audiences.json": content,
              "modelled_audience_insights/segments.json": json.dumps({"audiences": [{"audience_type": "a", "reach": 10}]})}
    result = pipeline.run(view, VIEWS / f"{view}.py", mounts, script_as=script_as, package=False)
    assert result.returncode == 1
    assert safe_error(result) == message, result.stderr[-2000:]
    assert "Traceback" not in result.stderr
    assert list(pipeline.outputs[view].iterdir()) == []


@pytest.mark.parametrize("view", sorted(VIEW_SCRIPTS))
@pytest.mark.parametrize("case", sorted(IRREGULAR))
def test_an_activated_audiences_file_that_is_no_regular_file_is_refused(tmp_path, view, case):
    """A named pipe, a socket or a folder where the activated-audiences file belongs is refused
    in one safe line naming what it is, before anything is read (the pipe is never waited on),
    and the view writes nothing."""
    script_as, _ = VIEW_SCRIPTS[view]
    pipeline = Pipeline(tmp_path, "unused", b"")
    mounts = {"modelled_audience_insights/segments.json": json.dumps({"audiences": [{"audience_type": "a", "reach": 10}]})}
    root = pipeline.prepare(view, VIEWS / f"{view}.py", mounts, script_as=script_as, package=False)
    make_irregular(case, root / "input" / "activated_audiences.json")
    with within_limit():
        result = pipeline.rerun(view)
    assert (result.returncode, safe_error(result)) == (1, refusal("The activated audiences file", case)), \
        result.stderr[-2000:]
    assert "Traceback" not in result.stderr
    assert list(pipeline.outputs[view].iterdir()) == []


@pytest.mark.parametrize("reach", [10, 10.0, 0, 100, *WHOLE_REACHES])
def test_a_whole_reach_is_shown_as_given(tmp_path, reach):
    """A reach written as a whole number in any form (10, 10.0, 1e1, 1000e-2) is taken."""
    config = {"advertiser_manifest_hash": "h", "activated_audiences": [
        {"audience_type": "a", "reach": reach, "is_published": True}]}
    pipeline = Pipeline(tmp_path, "unused", b"")
    out = pipeline.ok("view_activated_audiences", VIEWS / "view_activated_audiences.py",
                      {"activated_audiences.json": upload_text(config)}, package=False)
    written = json.loads(upload_text(config))
    assert json.loads((out / "activated_audiences.json").read_text()) == written


# A view's check of the activated-audiences file alone, in a process of its own: the best of
# three runs of `json.loads` over a well-formed file of the size, written out as soon as it is
# known, then the check's message and the best of three runs of it over a hostile file (a string
# of escaped quotes left open).
CHECK_TIMES = VALID_TEXT + """
import json, runpy, sys, time
sys.path.insert(0, sys.argv[1])
view = runpy.run_path(sys.argv[2], run_name="view")
size = int(sys.argv[3])
hostile = b'{"activated_audiences": ["' + b'\\\\"' * (size // 2)

def best(call, data):
    timings, outcome = [], None
    for _ in range(3):
        start = time.perf_counter()
        try:
            call(data)
        except Exception as error:
            outcome = getattr(error, "safe_message", repr(error))
        timings.append(time.perf_counter() - start)
    return outcome, min(timings)

_, parse = best(json.loads, valid_text(size))
print(parse, flush=True)
message, check = best(view["_parsed"], hostile)
print(message)
print(check, flush=True)
"""


@pytest.mark.parametrize("view", sorted(VIEW_SCRIPTS))
def test_a_views_check_of_a_hostile_file_costs_about_what_parsing_a_file_of_its_size_costs(tmp_path, view):
    """A string of escaped quotes left open, of 4 MiB: a string pattern that backtracks scans on
    from every quote (200 KB of it took minutes), which no comparison of error texts notices;
    the check takes a few passes over the text, as parsing it does. The check is given the time
    its bound allows, from parsing measured in the same process, and no more: a check that
    goes back over the text fails in seconds, its process killed, rather than at a time limit."""
    import sys

    from lookalike_sandbox import STAND_INS
    from script_assets import copy_script

    size = 4 * 1024 * 1024
    # The view as the room carries it, its reader spliced in.
    script = copy_script(VIEWS / f"{view}.py", tmp_path / f"{view}.py")
    with BoundedChild([sys.executable, "-c", CHECK_TIMES, str(STAND_INS / "python"), str(script), str(size)]) as child:
        parse = child.line(START)
        assert parse is not None, child.failure()
        parse = float(parse)
        message, seconds = child.line(allowed(parse)), child.line(SLACK)
        if seconds is None:
            pytest.fail(f"{view} took more than {allowed(parse):.2f} s (three checks, each within "
                        f"{CHECK_BOUND} of the {parse:.3f} s of parsing) to check a hostile file of {size} bytes")
    assert message == f"{REQUEST} is not valid JSON"
    factor, constant = CHECK_BOUND
    assert float(seconds) < factor * parse + constant, (seconds, parse)


def _view_mounts() -> dict:
    """What each view reads: the activated audiences, and the insights the modelled view shows."""
    config = {"advertiser_manifest_hash": "h", "activated_audiences": ENTRIES}
    insights = {"audiences": [{"audience_type": "a", "reach": 10.0, "aggregations": [{"id": "a"}]}]}
    return {"activated_audiences.json": json.dumps(config),
            "modelled_audience_insights/segments.json": json.dumps(insights)}


@pytest.mark.parametrize("view", sorted(VIEW_SCRIPTS))
def test_a_view_killed_mid_write_leaves_no_output(tmp_path, view):
    """Killed right after any of its writes (its output opened, renamed into place), a view leaves
    nothing under its output's name but the complete output, and a rerun succeeds at once. A view
    that wrote straight to its final name passes every failure test (their cleanup removes the
    output itself), never this one; nor one that leaves a killed run's hidden temporary at the rerun."""
    script_as, _ = VIEW_SCRIPTS[view]
    mounts, pipeline = _view_mounts(), Pipeline(tmp_path, "unused", b"")
    reference = visible_files(pipeline.ok(view, VIEWS / f"{view}.py", mounts, script_as=script_as, package=False))
    root = pipeline.prepare(f"{view}_killed", VIEWS / f"{view}.py", mounts, script_as=script_as, package=False)
    assert assert_every_kill_leaves_nothing(lambda: pipeline.rerun(f"{view}_killed"), root / "output", reference) >= 2


@pytest.mark.parametrize("view", sorted(VIEW_SCRIPTS))
def test_runs_of_a_view_beside_each_other_keep_each_others_files(tmp_path, view):
    """Two runs of the view started together over 200 dead runs' temporaries both succeed, ten
    pairs of ten; a run keeps a live run's temporary (its lock held, whatever process id its name
    holds) and removes those of runs that are over (their lock free, whatever id they name)."""
    script_as, output_name = VIEW_SCRIPTS[view]
    mounts, pipeline = _view_mounts(), Pipeline(tmp_path, "unused", b"")
    output = pipeline.ok(view, VIEWS / f"{view}.py", mounts, script_as=script_as, package=False)
    reference = entries(output)
    assert reference == [output_name]
    run = lambda: pipeline.rerun(view)  # noqa: E731
    assert_pairs_keep_each_other(run, output, f".{output_name}.partial-", reference)
    assert_only_dead_runs_are_removed(run, output, f".{output_name}.partial-", reference)

