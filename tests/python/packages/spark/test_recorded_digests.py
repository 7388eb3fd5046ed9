"""The digests of the publisher's data that a Spark node records for the next (the overlap's
"publisher_data.json", the "publisher_data" entry of the training and scoring indexes): a
malformed record is refused with the safe error, never read as some or no digest, which
would key the draws by something other than the data (and not draw afresh when they
change). The package is taken from the shipped archives."""
import importlib
import json
from types import SimpleNamespace

import pytest

from sandbox import ARCHIVES, imported_package

ARCHIVE_OF = {"media_insights_v4": ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz",
              "media_insights_v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"}
UNAVAILABLE = "The digests of the publisher's data behind the input are not available"
GOOD = {"total": "18446744073709551615", "rows": 600}
MALFORMED = {
    "not an object": [GOOD],
    "empty": {},
    "null record": {"matching": None},
    "record a list": {"matching": ["1", 2]},
    "total missing": {"matching": {"rows": 3}},
    "rows missing": {"matching": {"total": "1"}},
    "another key": {"matching": {**GOOD, "seed": 1}},
    "total a number": {"matching": {"total": 5, "rows": 3}},
    "total negative": {"matching": {"total": "-5", "rows": 3}},
    "total signed": {"matching": {"total": "+5", "rows": 3}},
    "total spaced": {"matching": {"total": " 5", "rows": 3}},
    "total with underscore": {"matching": {"total": "5_0", "rows": 3}},
    "total a fraction": {"matching": {"total": "1.5", "rows": 3}},
    "total empty": {"matching": {"total": "", "rows": 3}},
    "total of other digits": {"matching": {"total": "\u0661\u0662", "rows": 3}},
    "total out of range": {"matching": {"total": "18446744073709551616", "rows": 3}},
    "total huge": {"matching": {"total": "9" * 5000, "rows": 3}},
    "rows a text": {"matching": {"total": "1", "rows": "3"}},
    "rows negative": {"matching": {"total": "1", "rows": -1}},
    "rows a fraction": {"matching": {"total": "1", "rows": 2.5}},
    "rows a truth value": {"matching": {"total": "1", "rows": True}},
    "empty dataset name": {"": GOOD},
    "a second dataset malformed": {"matching": GOOD, "segments": {"total": "1", "rows": None}},
}
# Files of the overlap's record that are no JSON object of digests at all, or lack the
# matching data's digest the overlap is keyed by.
MALFORMED_FILES = {
    "not JSON": b"{matching",
    "not UTF-8": b'{"matching": {"total": "1\xff", "rows": 3}}',
    "deeply nested": b"[" * 100_000 + b"]" * 100_000,
    "too long": b'{"matching": ' + json.dumps(GOOD).encode() + b', "x": "' + b"a" * 70_000 + b'"}',
    "no matching digest": json.dumps({"segments": GOOD}).encode(),
}


@pytest.fixture(scope="module", params=sorted(ARCHIVE_OF))
def package(request, tmp_path_factory):
    with imported_package(ARCHIVE_OF[request.param], tmp_path_factory.mktemp("pkg")) as kx:
        yield SimpleNamespace(overlap=importlib.import_module("kx_media_dcr.overlap"),
                              score_users=importlib.import_module("kx_media_dcr.score_users"),
                              MediaDcrError=kx.MediaDcrError)


def _overlap_folder(folder, record: bytes):
    (folder / "overlap.parquet").mkdir(parents=True)
    (folder / "publisher_data.json").write_bytes(record)
    return str(folder / "overlap.parquet")


def test_well_formed_records_are_read(package, tmp_path):
    record = {"matching": GOOD, "segments": {"total": "0", "rows": 0}}
    digests = package.overlap.digests_from_entry(record)
    assert digests["matching"].total == (1 << 64) - 1 and digests["matching"].rows == 600
    assert package.overlap.digests_entry(digests) == record
    overlap = _overlap_folder(tmp_path, json.dumps(record).encode())
    assert package.overlap.overlap_data(overlap) == digests


@pytest.mark.parametrize("case", sorted(MALFORMED))
def test_malformed_records_are_refused(package, tmp_path, case):
    entry = MALFORMED[case]
    with pytest.raises(package.MediaDcrError) as raised:
        package.overlap.digests_from_entry(entry)
    assert raised.value.safe_str() == UNAVAILABLE
    # The overlap's file beside its output.
    overlap = _overlap_folder(tmp_path / "overlap", json.dumps(entry).encode())
    with pytest.raises(package.MediaDcrError) as raised:
        package.overlap.overlap_data(overlap)
    assert raised.value.safe_str() == UNAVAILABLE
    # The index of a scoring's output, read by the nodes that draw over it again.
    (tmp_path / "scored").mkdir()
    (tmp_path / "scored" / "scored_users.json").write_text(json.dumps({"scored_users": [], "publisher_data": entry}))
    with pytest.raises(package.MediaDcrError) as raised:
        package.score_users.scored_noise(str(tmp_path / "scored"))
    assert raised.value.safe_str() == UNAVAILABLE


@pytest.mark.parametrize("case", sorted(MALFORMED_FILES))
def test_malformed_overlap_records_are_refused(package, tmp_path, case):
    overlap = _overlap_folder(tmp_path, MALFORMED_FILES[case])
    with pytest.raises(package.MediaDcrError) as raised:
        package.overlap.overlap_data(overlap)
    assert raised.value.safe_str() == UNAVAILABLE
