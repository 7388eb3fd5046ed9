"""Near-copies inside one upload (`support/near_copies.py`) through AB v7's overlap, which reads
the upload itself: each id counts in at most `TYPES_PER_ID` of its types, by the keyed rank the
ingestion takes, before matching, so the member the overlap reaches is matched in at most that
many types and an id of nobody in none. The near-copies spread over the many matching ids of
one person (`support/many_ids.py`) through the overlap of every AB media and data-lab archive:
the overlap keeps at most `TYPES_PER_ID` types of each publisher user, by the same keyed rank
over a window of the user."""
import importlib
import sys
from pathlib import Path

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import many_ids  # noqa: E402
import near_copies  # noqa: E402
from ab_modules import ROOT  # noqa: E402

sys.path.insert(0, str(ROOT / "tests" / "python" / "packages" / "spark"))
from sandbox import imported_package  # noqa: E402

SECRETS = ["0a1b2c3d" + "0" * 56, "c0ffee00" * 8]


def _parquet(path, columns):
    pq.write_table(pa.table(columns), path)
    return str(path)


@pytest.mark.parametrize("secret", SECRETS, ids=["secret0", "secret1"])
def test_an_id_counts_in_at_most_the_bound_of_types_member_and_id_of_nobody_alike(ab, spark, tmp_path, monkeypatch,
                                                                                  secret):
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    per_id = ab["privacy"].TYPES_PER_ID
    held = near_copies.carrier_ids() + [near_copies.MEMBER]
    matching = _parquet(tmp_path / "matching.parquet", {"user_id": [f"p_{m}" for m in held], "matching_id": held})
    reached = {}
    for target in (near_copies.MEMBER, near_copies.NOBODY):
        folder = tmp_path / target
        (folder / "overlap").mkdir(parents=True)
        (folder / "temp").mkdir()
        carrier = near_copies.carrier_ids()
        upload = near_copies.with_lone_types(near_copies.near_copies(carrier, target), carrier)
        rows = near_copies.upload_rows(upload)
        audiences = _parquet(folder / "audiences.parquet", {"matching_id": [m for m, _ in rows],
                                                            "audience_type": [t for _, t in rows]})
        entries = ab["overlap"].overlap_basic(audiences_path=audiences, matching_path=matching,
                                              output_dir=str(folder / "overlap"), temp_dir=str(folder / "temp"),
                                              add_noise=True, ss=spark, min_overlap_size_in_statistics=0)
        overlap = pd.read_parquet(folder / "overlap" / "overlap.parquet")
        matched = list(zip(overlap["matching_id"], overlap["audience_type"]))
        # Every requested type is listed, the lone types that kept no id among them (every lone
        # id is matched, so a type the overlap does not reach kept no id).
        near_copies.check_every_type_listed(entries, matched, upload)
        reached[target] = near_copies.types_of(matched)
        # Every id the overlap matches counts in exactly the bound of types (all were uploaded
        # in more).
        assert set(near_copies.kept_type_counts(matched).values()) == {per_id}
    assert len(reached[near_copies.MEMBER][near_copies.MEMBER]) == per_id
    assert near_copies.NOBODY not in reached[near_copies.NOBODY]
    carrier = near_copies.carrier_ids()
    assert all(reached[near_copies.MEMBER][m] == reached[near_copies.NOBODY][m] for m in carrier)


@pytest.mark.parametrize("secret", near_copies.UNUSABLE_SECRETS, ids=["none", "short", "spaced"])
def test_without_a_usable_secret_the_overlap_fails_closed_even_without_noise(ab, spark, tmp_path, monkeypatch, secret):
    """Which types an id keeps is a keyed draw, with noise or without: without the task's
    secret the overlap keeps nothing and writes nothing, with the safe text of every noisy
    computation."""
    near_copies.set_secret(monkeypatch, secret)
    held = near_copies.carrier_ids()
    matching = _parquet(tmp_path / "matching.parquet", {"user_id": [f"p_{m}" for m in held], "matching_id": held})
    rows = near_copies.upload_rows(near_copies.near_copies(held, near_copies.MEMBER))
    audiences = _parquet(tmp_path / "audiences.parquet", {"matching_id": [m for m, _ in rows],
                                                         "audience_type": [t for _, t in rows]})
    (tmp_path / "overlap").mkdir()
    (tmp_path / "temp").mkdir()
    with pytest.raises(Exception) as refused:
        ab["overlap"].overlap_basic(audiences_path=audiences, matching_path=matching,
                                    output_dir=str(tmp_path / "overlap"), temp_dir=str(tmp_path / "temp"),
                                    add_noise=False, ss=spark, min_overlap_size_in_statistics=0)
    assert str(refused.value) == ab["privacy"].SECRET_MISSING
    assert list((tmp_path / "overlap").iterdir()) == []


# (revision, archive): the AB media package of v7 down to v0 and the data-lab computes carrying
# its overlap.
ARCHIVES = [(name, ROOT / "assets" / "archives" / path) for name, path in (
    ("ab_v7", "ab_media/kx_media_dcr_v7.tar.gz"), ("ab_v4", "ab_media/kx_media_dcr_v4.tar.gz"),
    ("ab_v2", "ab_media/kx_media_dcr_v2.tar.gz"), ("ab_v1", "ab_media/kx_media_dcr_v1.tar.gz"),
    ("ab_v0", "ab_media/kx_media_dcr_v0.tar.gz"), ("dl_v13", "data_lab/kx_media_dcr_v13.tar.gz"),
    ("dl_v15", "data_lab/kx_media_dcr_v15.tar.gz"))]


def _matched_pairs(overlap, spark, folder, audiences, matching):
    """The (user, type) pairs the archive's overlap keeps; every uploaded type is listed."""
    (folder / "overlap").mkdir(parents=True)
    (folder / "temp").mkdir()
    entries = overlap.overlap_basic(audiences_path=audiences, matching_path=matching, output_dir=str(folder / "overlap"),
                                    temp_dir=str(folder / "temp"), add_noise=True, ss=spark,
                                    min_overlap_size_in_statistics=0)
    frame = pd.read_parquet(folder / "overlap" / "overlap.parquet")
    return entries, set(zip(frame["user_id"], frame["audience_type"]))


@pytest.mark.parametrize("archive", [archive for _, archive in ARCHIVES], ids=[name for name, _ in ARCHIVES])
def test_a_person_of_many_ids_counts_in_at_most_the_bound_of_types(archive, spark, tmp_path, monkeypatch):
    """One publisher user matched by eight ids, each id in two near-copies of C: the overlap
    keeps at most two types of the person, so the upload decides on it in two types, not
    sixteen; every type stays listed, and C's users, each matched by its own id, keep the pairs
    they keep without the cut. With the cut lifted, the person is matched in all sixteen."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    carrier = many_ids.carrier()
    upload = many_ids.upload(carrier)
    rows = near_copies.upload_rows(upload)
    audiences = _parquet(tmp_path / "audiences.parquet", {"matching_id": [m for m, _ in rows],
                                                         "audience_type": [t for _, t in rows]})
    users, ids = zip(*many_ids.matching_rows(carrier))
    matching = _parquet(tmp_path / "matching.parquet", {"user_id": list(users), "matching_id": list(ids)})
    with imported_package(archive, tmp_path / "package"):
        overlap = importlib.import_module("kx_media_dcr.overlap")
        entries, bounded = _matched_pairs(overlap, spark, tmp_path / "bounded", audiences, matching)
        assert sorted(entries) == sorted(upload)
        many_ids.check_types_per_person(bounded, importlib.import_module("kx_media_dcr.privacy").TYPES_PER_ID)
        monkeypatch.setattr(overlap, "spark_user_types_past_bound", lambda pairs, secret, **_: pairs)
        _, lifted = _matched_pairs(overlap, spark, tmp_path / "lifted", audiences, matching)
    assert many_ids.types_of(lifted) == {name for name in upload if name != many_ids.CARRIER}
    assert ({pair for pair in bounded if pair[0] != many_ids.PERSON}
            == {pair for pair in lifted if pair[0] != many_ids.PERSON})
