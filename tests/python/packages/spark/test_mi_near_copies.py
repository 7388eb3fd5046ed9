"""Near-copies inside one upload (`support/near_copies.py`) through the Spark media insights
packages' ingestion (v4 and v5 archives; AB v7 and the data labs ingest with v4's): each id keeps
at most `TYPES_PER_ID` of the upload's types, by a keyed rank over a window of the id, before
anything is matched, whether the upload is CSV or Parquet, so a member and an id of nobody count
in as many types."""
import json
import sys
from pathlib import Path

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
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
    for folder in ("audiences", "matching", "overlap", "temp"):
        (tmp_path / folder).mkdir()
    matching = tmp_path / "matching.csv"
    matching.write_text("".join(f"p_{m},{m}\n" for m in carrier + [near_copies.MEMBER]))
    kx.ingest_audiences(output_dir=str(tmp_path / "audiences"), ss=spark, temp_dir=str(tmp_path / "temp"),
                        path=_upload(tmp_path, near_copies.upload_rows(upload), "csv"))
    kx.ingest_matching(output_dir=str(tmp_path / "matching"), csv_path=str(matching), ss=spark,
                       temp_dir=str(tmp_path / "temp"))
    kx.overlap_basic(matching_path=str(tmp_path / "matching" / "matching.parquet"), ss=spark,
                     audiences_path=str(tmp_path / "audiences" / "audiences.parquet"),
                     output_dir=str(tmp_path / "overlap"), temp_dir=str(tmp_path / "temp"),
                     min_overlap_size_in_statistics=0)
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
