"""Near-copies inside one upload (`support/near_copies.py`) through the Spark media insights
packages' ingestion (v4 and v5 archives; AB v7 and the data labs ingest with v4's): each id keeps
at most `TYPES_PER_ID` of the upload's types, by a keyed rank over a window of the id, before
anything is matched, whether the upload is CSV or Parquet, so a member and an id of nobody count
in as many types. The near-copies spread over the many matching ids of one person
(`support/many_ids.py`) through the ingestion and the overlap: the overlap keeps at most
`TYPES_PER_ID` types of each publisher user, by the same keyed rank over a window of the user."""
import importlib
import json
import sys
from pathlib import Path

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import many_ids  # noqa: E402
import near_copies  # noqa: E402

SECRETS = [SANDBOX_RESULT_HASH, "c0ffee00" * 8]


@pytest.fixture(scope="module", params=["v4", "v5"])
def kx(request, tmp_path_factory):
    archive = ARCHIVES / "media_insights" / f"kx_media_dcr_{request.param}.tar.gz"
    with imported_package(archive, tmp_path_factory.mktemp(f"kx_{request.param}")) as package:
        yield package


def _upload(folder, rows, form):
    if form == "csv":
        path = folder / "audiences.csv"
        path.write_text("".join(f"{m},{t}\n" for m, t in rows))
    else:
        path = folder / "audiences.parquet"
        pq.write_table(pa.table({"matching_id": [m for m, _ in rows], "audience_type": [t for _, t in rows]}), path)
    return str(path)


def _run_overlap(kx, spark, folder, upload, matching_rows, form):
    """The ingestion of `upload` (in `form`) and of the matching rows (user, matching id), and
    the overlap over them, each node of the package's own reading what the one before wrote,
    in folders "audiences", "matching" and "overlap" of `folder`."""
    for name in ("audiences", "matching", "overlap", "temp"):
        (folder / name).mkdir(parents=True)
    matching = folder / "matching.csv"
    matching.write_text("".join(f"{user},{m}\n" for user, m in matching_rows))
    kx.ingest_audiences(output_dir=str(folder / "audiences"), ss=spark, temp_dir=str(folder / "temp"),
                        path=_upload(folder, near_copies.upload_rows(upload), form))
    kx.ingest_matching(output_dir=str(folder / "matching"), csv_path=str(matching), ss=spark,
                       temp_dir=str(folder / "temp"))
    kx.overlap_basic(matching_path=str(folder / "matching" / "matching.parquet"), ss=spark,
                     audiences_path=str(folder / "audiences" / "audiences.parquet"),
                     output_dir=str(folder / "overlap"), temp_dir=str(folder / "temp"),
                     min_overlap_size_in_statistics=0)


def _pairs_with_an_id(stored):
    return [(m, t) for m, t in zip(stored["matching_id"], stored["audience_type"]) if pd.notna(m)]


@pytest.mark.parametrize("secret", SECRETS, ids=["secret0", "secret1"])
def test_an_id_counts_in_at_most_the_bound_of_types_member_and_id_of_nobody_alike(kx, spark, tmp_path, monkeypatch,
                                                                                  secret):
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    per_id = kx.privacy.TYPES_PER_ID
    chosen = {}
    for target, form in ((near_copies.MEMBER, "csv"), (near_copies.NOBODY, "parquet")):
        folder = tmp_path / target
        (folder / "out").mkdir(parents=True)
        (folder / "temp").mkdir()
        upload = near_copies.near_copies(near_copies.carrier_ids(), target)
        kx.ingest_audiences(output_dir=str(folder / "out"), path=_upload(folder, near_copies.upload_rows(upload), form),
                            ss=spark, temp_dir=str(folder / "temp"))
        stored = pd.read_parquet(folder / "out" / "audiences.parquet")
        # A membership past the bound is stored as a row of no id, which never matches.
        kept = _pairs_with_an_id(stored)
        near_copies.check_types_per_id(kept, upload, per_id)
        assert near_copies.kept_type_counts(kept)[target] == per_id
        chosen[target] = near_copies.types_of(kept)
    near_copies.check_chosen_alike(chosen)


def test_a_type_whose_every_id_keeps_other_types_is_still_listed(kx, spark, tmp_path, monkeypatch):
    """Types of one carrier id each beside the copies: most keep no id past the bound. The stored
    audiences keep each such type as rows of no id (which never match, as an empty id of the
    upload), so the overlap lists every requested type and records its upload, of no id, for the
    nodes after it."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    carrier = near_copies.carrier_ids()
    upload = near_copies.with_lone_types(near_copies.near_copies(carrier, near_copies.MEMBER), carrier)
    _run_overlap(kx, spark, tmp_path, upload, [(f"p_{m}", m) for m in carrier + [near_copies.MEMBER]], "csv")
    stored = pd.read_parquet(tmp_path / "audiences" / "audiences.parquet")
    kept = _pairs_with_an_id(stored)
    near_copies.check_types_per_id(kept, upload, kx.privacy.TYPES_PER_ID)
    statistics = json.loads((tmp_path / "overlap" / "overlap.json").read_text())["overlap_statistics"]
    near_copies.check_every_type_listed([s["audience_type"] for s in statistics], kept, upload)
    uploads = json.loads((tmp_path / "overlap" / "audience_type_uploads.json").read_text())
    near_copies.check_every_type_listed(uploads, kept, upload)
    assert all(uploads[name]["members"] == 0 for name in near_copies.vanished_types(kept, upload))


@pytest.mark.parametrize("secret", near_copies.UNUSABLE_SECRETS, ids=["none", "short", "spaced"])
def test_without_a_usable_secret_the_ingestion_fails_closed(kx, spark, tmp_path, monkeypatch, secret):
    """Which types an id keeps is a keyed draw: without the task's secret the ingestion keeps
    nothing and writes nothing, with the safe text of every noisy computation."""
    near_copies.set_secret(monkeypatch, secret)
    (tmp_path / "out").mkdir()
    (tmp_path / "temp").mkdir()
    upload = _upload(tmp_path, near_copies.upload_rows(near_copies.near_copies(near_copies.carrier_ids(),
                                                                               near_copies.MEMBER)), "csv")
    with pytest.raises(Exception) as refused:
        kx.ingest_audiences(output_dir=str(tmp_path / "out"), path=upload, ss=spark, temp_dir=str(tmp_path / "temp"))
    assert str(refused.value) == kx.privacy.SECRET_MISSING
    assert list((tmp_path / "out").iterdir()) == []


def _matched_pairs(kx, spark, folder, upload, matching_rows):
    """The (user, type) pairs the overlap of `upload` over `matching_rows` keeps."""
    _run_overlap(kx, spark, folder, upload, matching_rows, "parquet")
    statistics = json.loads((folder / "overlap" / "overlap.json").read_text())["overlap_statistics"]
    assert sorted(s["audience_type"] for s in statistics) == sorted(upload)
    overlap = pd.read_parquet(folder / "overlap" / "overlap.parquet")
    return set(zip(overlap["user_id"], overlap["audience_type"]))


def test_a_person_of_many_ids_counts_in_at_most_the_bound_of_types(kx, spark, tmp_path, monkeypatch):
    """One publisher user matched by eight ids, each id in two near-copies of C: every id keeps
    its two types, and the overlap keeps at most two types of the person, so the upload decides
    on it in two types, not sixteen; every type stays listed, and C's users, each matched by its
    own id, keep the pairs they keep without the cut. With the cut lifted, the person is
    matched in all sixteen."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    carrier = many_ids.carrier()
    upload = many_ids.upload(carrier)
    rows = many_ids.matching_rows(carrier)
    bounded = _matched_pairs(kx, spark, tmp_path / "bounded", upload, rows)
    many_ids.check_types_per_person(bounded, kx.privacy.TYPES_PER_ID)
    overlap = importlib.import_module(f"{kx.__name__}.overlap")
    monkeypatch.setattr(overlap, "spark_user_types_past_bound", lambda pairs, secret, **_: pairs)
    lifted = _matched_pairs(kx, spark, tmp_path / "lifted", upload, rows)
    copies = {name for name in upload if name != many_ids.CARRIER}
    assert many_ids.types_of(lifted) == copies
    assert ({pair for pair in bounded if pair[0] != many_ids.PERSON}
            == {pair for pair in lifted if pair[0] != many_ids.PERSON})
