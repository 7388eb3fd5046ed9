"""tools/privacy_totals.py: the totals per room kind follow the registry of published figures and
the bounds privacy.py states, and the reference's ledger is exactly what the tool writes."""
import math
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools"))
import privacy_totals  # noqa: E402

REGISTRY = privacy_totals.load_registry()
NO_BOUNDS = {"TYPES_PER_ID": None, "SCOPES_PER_SEED": None}


def test_the_ledger_in_the_docs_is_what_the_registry_computes(capsys):
    assert privacy_totals.main(["--check"]) == 0, capsys.readouterr().err
    text = privacy_totals.DOCS.read_text()
    for room, name in REGISTRY.ROOMS.items():
        assert f"**{name}.** One upload costs one person at most epsilon" in text, room
        assert f"**{name}**, every registered figure:" in text, room
    # Rows stay readable: long explanations are notes under the tables.
    block = text.split(privacy_totals.begin("ledger"))[1].split(privacy_totals.end("ledger"))[0]
    assert max(len(line) for line in block.splitlines()) < 250


def _room(*figures):
    """A registry of one room kind "r" holding `figures`."""
    return SimpleNamespace(ROOMS={"r": "Room"}, PER=REGISTRY.PER, MECHANISMS=REGISTRY.MECHANISMS,
                           of_room=lambda room: tuple(figures))


FIGURE = REGISTRY.Figure
SMALL = _room(
    FIGURE("overlap", ("r",), ("overlap_size",), "laplace", "U", "type", 0.1),
    FIGURE("rows", ("r",), ("count",), "laplace", "U", "type", 0.1, entered=6),
    FIGURE("gates", ("r",), (), "laplace", "U", "scope", 0.1, entered=2),
    FIGURE("total", ("r",), ("total",), "laplace", "P", "data", 0.1),
    FIGURE("list_size", ("r",), ("size",), "laplace", "L", "list", 0.2),
    FIGURE("advertiser", ("r",), ("advertiser_size",), "laplace", "U", "type", 0.1, alike=True),
    FIGURE("rates", ("r",), ("auc",), "rate", per="scope", bound="a step"),
    FIGURE("users", ("r",), (), "list", reveals=True, bound="the matched users"),
)


@pytest.mark.parametrize("bounds, upload", [
    (NO_BOUNDS, None),
    ({"TYPES_PER_ID": 2, "SCOPES_PER_SEED": None}, None),
    ({"TYPES_PER_ID": 2, "SCOPES_PER_SEED": 3}, 0.1 + 0.2 + 2 * (0.7 + 3 * 0.2)),
    ({"TYPES_PER_ID": 1, "SCOPES_PER_SEED": 1}, 1.2),
])
def test_the_totals_add_what_one_person_enters(bounds, upload):
    totals = privacy_totals.Totals(SMALL, "r", bounds)
    # The overlap, six rows, two gates, the publisher's total and one list; the requester's own
    # ids (alike) and the bounds add no epsilon.
    assert totals.one == pytest.approx(1.2)
    assert (totals.further_type, totals.further_scope, totals.further_list) == pytest.approx((0.9, 0.2, 0.2))
    assert totals.upload() == (None if upload is None else pytest.approx(upload))
    # The draws of the publisher's data are drawn once, whatever the uploads.
    assert totals.narrow_uploads_to_learn() == math.ceil((math.log(99) - 0.1) / 1.1) == 5
    # At the most one upload holds of the person (both types and three scopes), one upload is
    # already past ln 99 where the bounds give a number.
    assert totals.uploads_to_learn() == (1 if upload is None else math.ceil((math.log(99) - 0.1) / (upload - 0.1)))
    assert totals.types_to_learn() == (None if bounds["TYPES_PER_ID"] else math.ceil((math.log(99) - 1.2) / 0.9) + 1)
    assert [f.name for f in totals.reveals] == ["users"] and [f.name for f in totals.bounds] == ["rates"]
    text = " ".join(privacy_totals.summary(SMALL, totals)[0].split())
    assert ("unbounded" in text) == (upload is None) and "`users` (the matched users)" in text


def test_a_held_out_count_per_scope_is_not_limited_by_the_scopes_bound():
    # A held-out seed is judged in every scope evaluated: the bound on the scopes a seed trains
    # in leaves that count open, so one upload stays unbounded and the summary says why.
    room = _room(*SMALL.of_room("r"), FIGURE("held_out", ("r",), (), "laplace", "U", "scope", 0.1,
                                             entered=2, held_out=True))
    bounds = {"TYPES_PER_ID": 2, "SCOPES_PER_SEED": 3}
    totals = privacy_totals.Totals(room, "r", bounds)
    assert totals.held_out_scope == pytest.approx(0.2) and totals.further_scope == pytest.approx(0.4)
    assert totals.upload() is None
    text = " ".join(privacy_totals.summary(room, totals)[0].split())
    assert "the scopes a held-out seed is judged in" in text and "(0.2 a scope)" in text
    # Without it, the same bounds give a number.
    assert privacy_totals.Totals(SMALL, "r", bounds).upload() == pytest.approx(0.1 + 0.2 + 2 * (0.7 + 3 * 0.2))


def test_a_scope_users_draw_of_the_publisher_is_paid_once_per_scope_not_per_type():
    # The gates' count of a scope's users is the publisher's: a further type does not draw it
    # again, a further scope the person is in does, and near-copy uploads never do.
    room = _room(*SMALL.of_room("r"), FIGURE("scope_users", ("r",), (), "laplace", "P", "data_scope", 0.1))
    totals = privacy_totals.Totals(room, "r", {"TYPES_PER_ID": 2, "SCOPES_PER_SEED": 3})
    assert totals.one == pytest.approx(1.3) and totals.publisher == pytest.approx(0.2)
    assert (totals.further_type, totals.further_scope) == pytest.approx((0.9, 0.2))
    # One upload at most counts the scope users' draw in each of the three scopes it counts.
    assert totals.upload() == pytest.approx(0.1 + 3 * 0.1 + 0.2 + 2 * (0.7 + 3 * 0.2))
    assert totals.narrow_uploads_to_learn() == math.ceil((math.log(99) - 0.2) / 1.1)
    text = " ".join(privacy_totals.summary(room, totals)[0].split())
    assert "of which 0.2 for figures of the publisher's data alone" in text
    assert "the publisher's data 0.1 for each further scope the person is in" in text


def test_the_stated_bounds_are_read_from_privacy_py(tmp_path):
    source = tmp_path / "privacy.py"
    source.write_text("NOISE_SCALE = 10.0\n")
    assert privacy_totals.stated_bounds(source) == NO_BOUNDS
    source.write_text("TYPES_PER_ID = 2\nSCOPES_PER_SEED = 4\n")
    assert privacy_totals.stated_bounds(source) == {"TYPES_PER_ID": 2, "SCOPES_PER_SEED": 4}


def test_a_block_is_written_between_its_markers_only():
    blocks = {"summary": "new summary\n", "ledger": "new ledger\n"}
    text = "".join(f"before {n}\n{privacy_totals.begin(n)}\nold\n{privacy_totals.end(n)}\nafter {n}\n" for n in blocks)
    written = privacy_totals.spliced(text, blocks)
    assert written == "".join(f"before {n}\n{privacy_totals.begin(n)}\nnew {n}\n{privacy_totals.end(n)}\nafter {n}\n"
                              for n in blocks)
    assert privacy_totals.spliced(written, blocks) == written
    with pytest.raises(SystemExit):
        privacy_totals.spliced("no markers\n", blocks)


def test_every_entry_of_the_registry_is_well_formed():
    for figure in REGISTRY.FIGURES:
        assert set(figure.rooms) <= set(REGISTRY.ROOMS), figure.name
        assert figure.mechanism in REGISTRY.MECHANISMS and figure.per in REGISTRY.PER, figure.name
        assert figure.keyed in ("U", "L", "P", "-"), figure.name
        # A draw has an epsilon; anything else states its bound.
        assert (figure.epsilon is not None) == (figure.mechanism in ("laplace", "noisy_rate")), figure.name
        assert figure.epsilon is not None or figure.bound, figure.name
        assert all(where in ("*", *REGISTRY.ROOMS) and why for where, why in figure.unreached), figure.name
    assert REGISTRY.drawn("model_quality.test_set_size") == "model_quality.test_set_size"
    with pytest.raises(REGISTRY.UnregisteredFigure, match="Engine fault: .*'overlap.unknown'"):
        REGISTRY.drawn("overlap.unknown")


def _stated_totals():
    bounds, limits = privacy_totals.stated_bounds(), privacy_totals.stated_limits()
    return bounds, limits, {room: privacy_totals.Totals(REGISTRY, room, bounds, privacy_totals.lists_a_request(room,
                                                                                                                limits))
                            for room in REGISTRY.ROOMS}


def _at_most(room, bounds, lists):
    """One upload at most, summed here from the registry's entries alone: the publisher's draws
    once, every list of one request, and every type and scope the bounds allow."""
    moving = [f for f in REGISTRY.of_room(room) if f.epsilon is not None and not f.alike]
    per = {p: sum(f.epsilon * f.entered for f in moving if f.per == p) for p in REGISTRY.PER}
    return (per["data"] + bounds["SCOPES_PER_SEED"] * per["data_scope"] + (lists or 1) * per["list"] + per["request"]
            + bounds["TYPES_PER_ID"] * (per["type"] + bounds["SCOPES_PER_SEED"] * per["scope"]))


def test_one_upload_counts_every_type_scope_and_list_the_bounds_allow():
    room = _room(*SMALL.of_room("r"))
    bounds = {"TYPES_PER_ID": 2, "SCOPES_PER_SEED": 3}
    one_list = privacy_totals.Totals(room, "r", bounds, lists=1)
    many = privacy_totals.Totals(room, "r", bounds, lists=100)
    # The overlap and the rows in both types, the gates in three scopes of each, the publisher's
    # total once, and the list's 0.2 in each of the request's lists.
    assert one_list.upload() == pytest.approx(0.1 + 0.2 + 2 * (0.7 + 3 * 0.2))
    assert many.upload() == pytest.approx(0.1 + 100 * 0.2 + 2 * (0.7 + 3 * 0.2))
    assert many.request_of_lists == pytest.approx(20.0) and many.passes_in_one_upload()
    assert many.uploads_to_learn() == 1 and many.narrow_uploads_to_learn() == 5
    text = " ".join(privacy_totals.summary(room, many)[0].split())
    assert "at most epsilon 22.7" in text and "each further request of new lists adds up to 20" in text.lower()
    assert "It passes ln 99 in one upload." in text
    # Under ln 99 the line says how many near-copies it takes, or, where lists draw, with how
    # many requests of new lists the one upload passes it.
    small = _room(FIGURE("overlap", ("r",), ("overlap_size",), "laplace", "U", "type", 1.0))
    totals = privacy_totals.Totals(small, "r", bounds, lists=None)
    assert totals.upload() == pytest.approx(2.0) and not totals.passes_in_one_upload()
    assert privacy_totals.passes(totals) == "does not pass ln 99 in one upload (at most 2): 3 near-copy uploads do"
    assert privacy_totals.passes_cell(totals) == "no: 2 < 4.595"
    listed = _room(*small.of_room("r"), FIGURE("list_size", ("r",), ("size",), "laplace", "L", "list", 0.5))
    totals = privacy_totals.Totals(listed, "r", bounds, lists=1)
    assert totals.upload() == pytest.approx(2.5) and privacy_totals.requests_to_pass(totals) == 6
    assert privacy_totals.passes_cell(totals) == "no: 2.5 < 4.595; with 6 requests of new lists, yes"
    assert privacy_totals.passes(totals).startswith("passes ln 99 in one upload with 6 requests of new lists (5; ")


def test_the_lists_a_request_are_read_from_limits_py(tmp_path):
    source = tmp_path / "limits.py"
    source.write_text("MAX_ACTIVATED_LISTS = 7\nMAX_FILTERS = 100\nNAME = 'x'\nBYTES = 16 * 1024 ** 2\n")
    limits = privacy_totals.stated_limits(source)
    assert limits["MAX_ACTIVATED_LISTS"] == 7 and "NAME" not in limits
    assert privacy_totals.lists_a_request("lookalike", limits) == 7
    assert privacy_totals.lists_a_request("ab", limits) == 1
    assert privacy_totals.lists_a_request("media_insights_sqlite", limits) is None
    # The package's own limit is what the totals use.
    assert privacy_totals.stated_limits()["MAX_ACTIVATED_LISTS"] == 100


def _table_rows(text):
    """The rows of the first table of `text`, its header and rule left out, as lists of cells."""
    table = next(block for block in text.split("\n\n") if block.startswith("|"))
    lines = table.splitlines()
    return [[cell.strip() for cell in line.strip("|").split("|")] for line in lines[2:]]


def test_the_readme_table_and_the_summary_hold_the_registry_totals():
    bounds, limits, every = _stated_totals()
    readme = privacy_totals.README.read_text()
    rows = _table_rows(readme.split(privacy_totals.begin("readme") + "\n")[1])
    assert [row[0] for row in rows] == list(REGISTRY.ROOMS.values())
    docs = privacy_totals.DOCS.read_text().split(privacy_totals.begin("summary"))[1]
    for (room, name), row in zip(REGISTRY.ROOMS.items(), rows):
        lists = privacy_totals.lists_a_request(room, limits)
        at_most = _at_most(room, bounds, lists)
        assert float(row[1]) == pytest.approx(at_most, abs=0.005), room
        assert every[room].upload() == pytest.approx(at_most)
        # Under ln 99, the upload passes it with further requests of new lists where its lists
        # draw; the README and the summary's line for the kind say the same.
        moving = [f for f in REGISTRY.of_room(room) if f.epsilon is not None and not f.alike]
        per_request = ((lists or 1) * sum(f.epsilon * f.entered for f in moving if f.per == "list")
                       + sum(f.epsilon * f.entered for f in moving if f.per == "request"))
        # The comparison is strict and written out: at or above ln 99, or under it.
        if at_most >= math.log(99):
            cell, line = f"yes: {row[1]} >= 4.595", f"- {name}: passes ln 99 in one upload (at most {row[1]})"
        elif per_request:
            requests = 1 + math.ceil((math.log(99) - at_most) / per_request)
            cell = f"no: {row[1]} < 4.595; with {requests} requests of new lists, yes"
            line = f"- {name}: passes ln 99 in one upload with {requests} requests of new lists"
        else:
            cell, line = f"no: {row[1]} < 4.595", f"- {name}: does not pass ln 99 in one upload (at most {row[1]})"
        assert row[3] == cell, room
        assert line in docs, room
    # A kind whose lists draw counts one request's worth of them: the lookalike lineage's 100,
    # which share one budget (a request's figures, no list's own).
    assert every["lookalike"].lists == limits["MAX_ACTIVATED_LISTS"] and every["lookalike"].request_of_lists > 0
    assert every["lookalike"].further_list == 0


def test_the_uploads_that_averaging_takes_are_the_tools_everywhere_stated():
    bounds = privacy_totals.stated_bounds()
    uploads = privacy_totals.averaging_uploads(bounds)
    assert uploads["count"] == math.ceil(1650 / bounds["TYPES_PER_ID"])
    docs = privacy_totals.DOCS.read_text()
    readme = privacy_totals.README.read_text()
    # The simulated figures are those of section 4's table.
    section = docs.split("## 4. What many requests can still learn")[1].split("\n## 5.")[0]
    (count, member), (count_5, member_5) = privacy_totals.AVERAGING[10], privacy_totals.AVERAGING[5]
    assert (f"| one count exactly | about {count:,} figures | about 3,100 | about {count_5:,} | about 780 |"
            in section)
    assert f"| about {member:,} | about 8,750 | about {member_5:,} | about 2,300 |" in section
    # Every count of uploads the prose gives for the averaging is the tool's.
    stated = f"the {count:,} figures take some {uploads['count']:,} uploads and the {member:,} some {uploads['member']:,}"
    assert stated in " ".join(section.split())
    assert stated in " ".join(readme.split())
    assert f"some {uploads['insights']} uploads at two near-copies an upload" in " ".join(section.split())
    ledger_prose = docs.split(privacy_totals.end("ledger"))[1].split("## 4.")[0]
    assert f"some {uploads['insights']} uploads, as the summary's last paragraph computes" in " ".join(
        ledger_prose.split())
    assert f"take some {uploads['count']} uploads" in " ".join(readme.split())
    # And no stale count of "a few" uploads survives.
    for text in (readme, section):
        flat = " ".join(text.split())
        assert "a few uploads" not in flat


# The room kinds whose one upload, with one request of the most lists, stays strictly under
# ln 99 by the registry.
UNDER_ONE_UPLOAD = ("lookalike",)


@pytest.mark.parametrize("room", UNDER_ONE_UPLOAD)
def test_one_upload_stays_strictly_under_ln_99(room):
    limits = privacy_totals.stated_limits()
    totals = privacy_totals.Totals(REGISTRY, room, privacy_totals.stated_bounds(),
                                   privacy_totals.lists_a_request(room, limits))
    whole = totals.upload()
    assert whole is not None and whole < privacy_totals.LEARNED, (room, whole)
    assert not totals.passes_in_one_upload()
    assert privacy_totals.passes_cell(totals).startswith("no: ")
