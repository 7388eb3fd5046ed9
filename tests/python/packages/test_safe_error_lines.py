"""A safe error is one line of bounded length in every lineage, whatever text a participant
gave: each committed package archive (SQLite media insights, Spark media insights v4 and v5,
lookalike, AB media, data labs) is imported as a node imports it, and a text of 10^6 characters
holding "\\nSafe error: " (`forged_lines`) is handed to its readers of uploads (the Parquet check
names a column's type, its time zone included, and the columns it finds twice), to the
package's error itself and to what shows a participant's name; what the node's guard prints
must be one line under the bound, the forged line nowhere, no character of Unicode's control,
format, separator or surrogate classes raw in it, whether the text is long or short. The views
that run without the package splice the package's own text rule (assets/fragments/safe_text.py,
the package's safe_text.py a link to it): each is run as a node over forged requests too, and
the rule itself is checked against Unicode's classes over every code point."""
import contextlib
import importlib.util
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import unicodedata
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

from forged_lines import (DEFAULT_IGNORABLE, FORGED, FORGED_LINE, FORGED_PARQUET, FORGED_SHORT,  # noqa: E402
                          HIDDEN_CLASSES, HIDDEN_SHOWN, IGNORABLE_ENDPOINTS, MAX_SAFE_LINE, assert_one_safe_line,
                          write_forged_parquet)
from long_names import FORGING_NAMES, TAG_NAME, TAG_NAME_SHOWN  # noqa: E402
from request_texts import LONE_SURROGATE  # noqa: E402
from script_assets import copy_script  # noqa: E402

STAND_INS = REPO / "tests" / "stand_ins" / "python"
ARCHIVES = sorted(path for path in (REPO / "assets" / "archives").rglob("*.tar.gz")
                  if path.parent.name in ("media_insights", "lookalike_media", "ab_media", "data_lab")
                  and path.name != "kx_media_dcr_api.tar.gz")
API = REPO / "assets" / "archives" / "data_lab" / "kx_media_dcr_api.tar.gz"
COLUMNS = ("user_id", "segment")
MAX_SAFE_ERROR = 2_000
# The one text rule: the package's safe_text.py in every tree is a link to it, and the views
# that run without the package splice it.
RULE = REPO / "assets" / "fragments" / "safe_text.py"
# How a short forged text shows: whole, every hidden character escaped.
SHORT_SHOWN = "a" + HIDDEN_SHOWN + FORGED_LINE


def _forget_package():
    for name in [name for name in sys.modules if name == "kx_media_dcr" or name.startswith("kx_media_dcr.")]:
        del sys.modules[name]


@contextlib.contextmanager
def imported(archive: Path, folder: Path):
    """The archive's package imported from `folder` (the package folder found where the archive
    places it), the stand-ins of the platform on the path; gone again on leaving."""
    with tarfile.open(archive) as tar:
        tar.extractall(folder, filter="data")
    home = next(path.parent.parent for path in folder.rglob("kx_media_dcr/__init__.py"))
    saved = list(sys.path)
    _forget_package()
    sys.path[:0] = [str(STAND_INS), str(home)]
    if archive.parent.name == "data_lab":
        # The data-lab revisions import their result models from the API package.
        with tarfile.open(API) as tar:
            tar.extractall(folder / "api", filter="data")
        sys.path.append(str(folder / "api"))
    try:
        import importlib

        importlib.import_module("kx_media_dcr")
        yield importlib.import_module("kx_media_dcr.strict_input"), importlib.import_module("kx_media_dcr.error")
    finally:
        _forget_package()
        sys.path[:] = saved


def printed(run) -> str:
    """What the platform's guard prints of the error `run()` raises."""
    from korvantix_util.error import catch_safe_error

    stderr = io.StringIO()
    with contextlib.redirect_stderr(stderr), pytest.raises(SystemExit):
        with catch_safe_error():
            run()
    return stderr.getvalue()


@pytest.fixture(scope="module")
def forged_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("forged")
    return {case: write_forged_parquet(case, folder / case / "dataset.parquet", COLUMNS) for case in FORGED_PARQUET}


@pytest.mark.parametrize("archive", ARCHIVES, ids=[f"{p.parent.name}/{p.name}" for p in ARCHIVES])
def test_every_safe_error_of_a_lineage_is_one_bounded_line(tmp_path, forged_files, archive):
    with tarfile.open(archive) as tar:
        [rule] = [member for member in tar.getnames() if member.endswith("kx_media_dcr/safe_text.py")]
        assert tar.extractfile(rule).read() == RULE.read_bytes(), "the archive's text rule is not the views' rule"
    with imported(archive, tmp_path) as (strict_input, error):
        name = strict_input.shown(FORGED)
        assert "\n" not in name and "\r" not in name and "\x1b" not in name and "\u2028" not in name
        assert len(name) < 1_000
        # A short text takes no cut: it is escaped all the same, by `shown` and by the error.
        # (Compared as ASCII: a report holding a lone surrogate cannot pass between workers.)
        short = assert_one_safe_line(printed(lambda: (_ for _ in ()).throw(error.MediaDcrError.from_safe(FORGED_SHORT))))
        assert [ascii(strict_input.shown(FORGED_SHORT)), ascii(strict_input.one_line(FORGED_SHORT)), ascii(short)] \
            == [ascii(SHORT_SHOWN)] * 3
        refusals = {}
        for case, path in forged_files.items():
            refusals[case] = assert_one_safe_line(printed(lambda: strict_input.check_parquet(str(path), "segments",
                                                                                              COLUMNS)))
        assert refusals["forged-time-zone"].startswith(
            "The segments dataset has a column 'user_id' of type timestamp[us, tz=UTC\\nSafe error: forged line\\r")
        assert refusals["forged-column-names"].startswith(
            "The segments dataset has two columns named 'UTC\\nSafe error: forged line")
        # Whatever text reaches the package's error, the guard prints one line of it.
        whole = assert_one_safe_line(printed(lambda: (_ for _ in ()).throw(error.MediaDcrError.from_safe(FORGED))))
        assert whole.startswith("UTC\\nSafe error: forged line\\r\\x1b[2K\\u2028xxx")
        # A name that forges a quote, a typed escape or draws as nothing shows as the views show it,
        # and two names of tag characters in one refusal are cut between escapes.
        assert {case: strict_input.shown(name) for case, (name, _) in FORGING_NAMES.items()} \
            == {case: expected for case, (_, expected) in FORGING_NAMES.items()}
        two = assert_one_safe_line(printed(lambda: (_ for _ in ()).throw(error.MediaDcrError.from_safe(
            f"The audience of type '{strict_input.shown(TAG_NAME)}' and kind '{strict_input.shown(TAG_NAME)}'"))))
        assert_cut_between_escapes(two, "The audience of type '" + TAG_NAME_SHOWN + "' and kind '" + TAG_NAME_SHOWN)


# One character as a safe error shows it: an escape, or a character as it is.
SHOWN_CHARACTER = re.compile(r"\\(?:U[0-9a-f]{8}|u[0-9a-f]{4}|x[0-9a-f]{2}|.)|.", re.DOTALL)


def assert_cut_between_escapes(line: str, whole: str) -> None:
    """`line` is `one_line` of a text that shows as `whole`: a prefix of it, as long as the
    bound allows less at most one escape, that ends where a shown character ends, then the
    count of what it kept."""
    kept, cut, counted = line.partition("... (cut at ")
    assert cut and whole.startswith(kept) and counted == f"{len(kept)} characters)", ascii(line[-80:])
    ends = {found.end() for found in SHOWN_CHARACTER.finditer(whole)}
    assert len(kept) in ends and len(kept) > MAX_SAFE_ERROR - 40 - 10, (len(kept), ascii(kept[-12:]))
    assert len(f"Safe error: {line}") <= MAX_SAFE_LINE


def _rule():
    spec = importlib.util.spec_from_file_location("safe_text_rule", RULE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_text_rule_escapes_exactly_the_hidden_characters_over_every_code_point():
    """The rule's table holds every code point of Unicode's control, format, line and paragraph
    separator and surrogate classes and no other, its second table the default-ignorable code
    points; and over every code point, `shown` and `one_line` print each of those as an escape
    of visible characters alone, `shown` the backslash and the quote too, and each leaves every
    other character as it is. Where a newer Python's Unicode moves a class, this fails and
    prints the ranges to write into the rule."""
    rule = _rule()
    assert tuple(rule.ESCAPED_CLASSES) == HIDDEN_CLASSES
    expected, start = [], None
    for code in range(sys.maxunicode + 2):
        inside = code <= sys.maxunicode and unicodedata.category(chr(code)) in HIDDEN_CLASSES
        if inside and start is None:
            start = code
        elif not inside and start is not None:
            expected.append((start, code - 1))
            start = None
    assert list(rule.ESCAPED_RANGES) == expected, ", ".join(f"(0x{a:04X}, 0x{b:04X})" for a, b in expected)
    assert tuple(rule.DEFAULT_IGNORABLE_RANGES) == DEFAULT_IGNORABLE
    hidden = {code for first, last in expected + list(DEFAULT_IGNORABLE) for code in range(first, last + 1)}
    for code in sorted(hidden):
        for show in (rule.shown, rule.one_line):
            text = show(chr(code))
            visible = text.startswith("\\") and text.isascii() and text.isprintable()
            assert visible, (hex(code), ascii(text))
    # Every other character passes as it is, in pieces short enough for neither to cut; `shown`
    # escapes the backslash and the quote besides.
    marks = {ord("\\"), ord("'")}
    for show, piece, kept in ((rule.shown, rule.MAX_SHOWN_NAME, hidden | marks),
                              (rule.one_line, rule.MAX_SAFE_ERROR - 40, hidden)):
        plain = "".join(chr(code) for code in range(sys.maxunicode + 1) if code not in kept)
        changed = [start for start in range(0, len(plain), piece) if show(plain[start:start + piece]) != plain[start:start + piece]]
        assert changed == [], [hex(ord(plain[start])) for start in changed[:5]]


# (text, as `shown` shows it, as `one_line` shows it): each endpoint of the default-ignorable
# ranges, a typed backslash and n, and a quote that would close a shown name's quotes.
CHARACTER_CASES = [(chr(code), f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}") for code in IGNORABLE_ENDPOINTS
                   if code >= 0x100]
CHARACTER_CASES = [(text, escaped, escaped) for text, escaped in CHARACTER_CASES] + [
    ("\xad", "\\xad", "\\xad"),
    ("a\\nb", "a\\\\nb", "a\\nb"),
    ("x' and kind 'retarget", "x\\' and kind \\'retarget", "x' and kind 'retarget"),
    ("\\", "\\\\", "\\"),
]


def test_the_text_rule_shows_each_hostile_character_as_an_escape():
    rule = _rule()
    assert len(CHARACTER_CASES) == len(IGNORABLE_ENDPOINTS) + 3
    shown = [(ascii(text), ascii(rule.shown(text)), ascii(rule.one_line(text))) for text, _, _ in CHARACTER_CASES]
    assert shown == [(ascii(text), ascii(by_shown), ascii(by_line)) for text, by_shown, by_line in CHARACTER_CASES]


def test_a_long_safe_error_is_cut_between_escapes_wherever_the_bound_falls():
    """Texts whose escapes (those `one_line` writes, and those of names `shown` put into the
    text) run across the bound, shifted by one character at a time: each cut ends where a shown
    character ends, never inside an escape."""
    rule = _rule()
    names = ["\\" * 60, "'" * 60, TAG_NAME, "\u034f" * 60, "\n" * 60, "a\\nb" * 30]
    for pad in range(12):
        for name in names:
            message = "a" * pad + "".join(f"'{rule.shown(name)}' " for _ in range(25))
            assert_cut_between_escapes(rule.one_line(message), message)
        raw = "a" * pad + "\u034f\U000e0100\n" * 400
        assert_cut_between_escapes(rule.one_line(raw), raw.translate(
            {0x034F: "\\u034f", 0xE0100: "\\U000e0100", 0x0A: "\\n"}))


# The views that run without the package and read a participant's request, each with the offer
# it checks against (where it checks one) and the fields of an entry it shows in its refusal:
# an entry whose type, kind or reach is forged is not on offer. The lookalike views show no
# field; a forged reach is refused there all the same, and must print one line too.
V0_OFFER = {"available_audiences": [{"audience_type": "shoes", "activation_type": "retarget"},
                                    {"audience_type": "shoes", "activation_type": "lookalike", "reach": 10}]}
V3_OFFER = {"available_audiences": {"retarget": [{"audience_type": "shoes"}],
                                    "lookalike": [{"audience_type": "shoes", "filtered_audiences": [{"reach": 10}]}]}}
MI = REPO / "assets" / "media_insights"
LAL = REPO / "assets" / "lookalike_media" / "views"
VIEWS = {
    "media_insights/advertiser_v0": (MI / "get_audiences_for_advertiser_v0.py", V0_OFFER, ("type", "kind", "reach")),
    "media_insights/advertiser_v3": (MI / "get_audiences_for_advertiser_v3.py", V3_OFFER, ("type", "kind", "reach")),
    "lookalike/view_activated": (LAL / "view_activated_audiences.py", None, ("reach",)),
    "lookalike/view_published": (LAL / "view_published_activated_audiences.py", None, ("reach",)),
    "lookalike/modelled_insights_view": (LAL / "modelled_audience_insights_view.py", None, ("reach",)),
}
# A request may hold no lone surrogate (every reader refuses one first, `request_texts`): the
# short forged text a view shows is FORGED_SHORT without its two, and FORGED_SHORT itself is
# refused as such, in one line too.
REQUEST_SHORT = FORGED_SHORT.replace("\udfff\ud800", "")
REQUEST_SHORT_SHOWN = SHORT_SHOWN.replace("\\udfff\\ud800", "")
FORGED_TEXTS = {"long": FORGED, "short": REQUEST_SHORT, "short with lone surrogates": FORGED_SHORT}


def _forged_entry(field, text):
    entry = {"audience_type": "shoes", "activation_type": "lookalike", "reach": 10}
    entry[{"type": "audience_type", "kind": "activation_type", "reach": "reach"}[field]] = text
    return entry


def _run_view(tmp_path, view, entry):
    """(return code, stderr, output folder) of `view` run as its node over one entry."""
    script, offer, _ = VIEWS[view]
    root = tmp_path / "node"
    copy_script(script, root / "input" / "run.py")
    (root / "output").mkdir()
    if offer is not None:
        (root / "input" / "compute_available_audiences").mkdir()
        (root / "input" / "compute_available_audiences" / "available_audiences.json").write_text(json.dumps(offer))
    (root / "input" / "activated_audiences.json").write_text(json.dumps({"activated_audiences": [entry]}))
    env = {**os.environ, "PVL_SANDBOX_ROOT": str(root), "PYTHONPATH": str(STAND_INS)}
    run = subprocess.run([sys.executable, str(root / "input" / "run.py")], cwd=root, env=env, capture_output=True,
                         timeout=60)
    return run.returncode, run.stderr.decode("utf-8", "surrogateescape"), root / "output"


VIEW_CASES = [(view, field, length) for view, (_, _, fields) in VIEWS.items() for field in fields
              for length in FORGED_TEXTS]


def test_every_splice_of_the_request_reader_is_in_the_views_table():
    """A script that reads a request without the package is run below: a new one joins the table."""
    readers = {path for path in (REPO / "assets").rglob("*.py") if "packages" not in path.parts
               and b"#@splice request_text_reader.py" in path.read_bytes()}
    shown_by = {path for path in readers if b"shown(" in path.read_bytes()}
    publisher = MI / "get_audiences_for_publisher.py"
    # The publisher's view takes every entry of texts as it is: no refusal of it shows a field.
    assert readers - {path for path, _, _ in VIEWS.values()} == {publisher} and publisher not in shown_by
    assert shown_by <= {path for path, _, fields in VIEWS.values() if len(fields) == 3}
    assert all(b"#@splice safe_text.py" in path.read_bytes() for path in shown_by)


@pytest.mark.parametrize("view,field,length", VIEW_CASES, ids=["-".join(case) for case in VIEW_CASES])
def test_a_view_refuses_a_forged_entry_in_one_escaped_line(tmp_path, view, field, length):
    """The view run as its node over a request whose one entry holds a forged text in `field`
    (JSON escapes for what JSON cannot hold raw: the lone surrogates): it fails, prints one
    safe line that holds no hidden character raw and no forged line, and writes nothing."""
    code, stderr, output = _run_view(tmp_path, view, _forged_entry(field, FORGED_TEXTS[length]))
    failed = code == 1
    assert failed, ascii(stderr[:500])
    line = assert_one_safe_line(stderr)
    if length == "short with lone surrogates":
        assert line == f"The activated audiences file {LONE_SURROGATE}", ascii(line)
    elif len(VIEWS[view][2]) == 3 and length == "short":
        whole = REQUEST_SHORT_SHOWN in line
        assert whole, ascii(line)
    assert list(output.iterdir()) == []


SHOWING_VIEWS = [view for view, (_, _, fields) in VIEWS.items() if len(fields) == 3]
NAME_CASES = [(view, case) for view in SHOWING_VIEWS for case in [*FORGING_NAMES, "two-tag-names"]]


@pytest.mark.parametrize("view,case", NAME_CASES, ids=["-".join(case) for case in NAME_CASES])
def test_a_view_shows_a_forging_name_escaped_and_two_long_names_cut_between_escapes(tmp_path, view, case):
    """The advertiser's views refuse an entry not on offer showing its type as every package
    shows a name (`long_names.FORGING_NAMES`: a quote, a typed escape, characters that draw as
    nothing, escaped); with a type and a kind of 150 tag characters each, the refusal is one
    line within the bound, cut between escapes."""
    if case == "two-tag-names":
        entry = {"audience_type": TAG_NAME, "activation_type": TAG_NAME}
    else:
        entry = {"audience_type": FORGING_NAMES[case][0], "activation_type": "retarget"}
    code, stderr, output = _run_view(tmp_path, view, entry)
    assert code == 1, ascii(stderr[:500])
    line = assert_one_safe_line(stderr)
    if case == "two-tag-names":
        assert_cut_between_escapes(line, f"The activated audience of type '{TAG_NAME_SHOWN}' and kind '{TAG_NAME_SHOWN}'")
    else:
        expected = f"The activated audience of type '{FORGING_NAMES[case][1]}' and kind 'retarget' is not on offer"
        assert ascii(line).startswith(ascii(expected)[:-1]), ascii(line[:300])
    assert list(output.iterdir()) == []
