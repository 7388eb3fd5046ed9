"""Near-copies inside one upload (`support/near_copies.py`) through AB v7's overlap, which reads
the upload itself: each id counts in at most `TYPES_PER_ID` of its types, by the keyed rank the
ingestion takes, before matching, so the member the overlap reaches is matched in at most that
many types and an id of nobody in none."""
import sys
from pathlib import Path

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import near_copies  # noqa: E402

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
