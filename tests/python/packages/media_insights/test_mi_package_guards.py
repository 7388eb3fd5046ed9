"""Edges of the SQLite media insights packages (v0 to v2 archive, v3 archive), called directly
on the packed archives:

- embeddings of every width up to the shared maximum of values a user are ingested, kept
  value for value, and scored; a wider table is refused before any of it is read past its first
  line (SQLite holds at most 2,000 columns: a table of 2,000 values used to end in an engine
  error);
- an empty id never matches: a row whose matching id or user id is empty is left out and
  counted in the node's report;
- past the limit of audience types nothing more of the upload is read and no table is built;
- a scope's training takes its keyed subsample of the counterfactual users, never its first
  rows;
- an insights row, and an audience, at exactly their minimum are shown."""
import csv
import json
import sqlite3
import sys
from pathlib import Path

import numpy as np
import pytest
from sklearn.metrics import roc_auc_score

from test_mi_package_privacy import package, write_csv  # noqa: F401 (a shared fixture)

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import planted_keys  # noqa: E402

ARCHIVE_VERSIONS = ["v0", "v3"]
SECRETS = ["0a1b2c3d" + "0" * 56, "5e6f7a8b" * 8]
MAX_VALUES = 4096


# ---------------------------------------------------------------- embedding widths

def embedding_rows(users, seed_users, width, rng):
    """One row a user in scope "web": the first value carries the seed's signal."""
    rows = []
    for user in users:
        values = np.round(rng.normal(0, 1, width), 4)
        values[0] += 3.0 if user in seed_users else 0.0
        rows.append([user, "web"] + [repr(float(v)) for v in values])
    return rows


# The two archives share the code; the wide tables run once each, as they take seconds.
@pytest.mark.parametrize("package,width", [("v0", 1), ("v3", 1), ("v0", 2001), ("v3", MAX_VALUES)],
                         indirect=["package"])
def test_embeddings_of_every_width_up_to_the_maximum_are_kept_and_scored(package, width, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    rng = np.random.default_rng(width)
    users = [f"u{i:03d}" for i in range(400)]
    seed_users = set(users[:160])
    rows = embedding_rows(users, seed_users, width, rng)
    rows[5][-1] = ""  # a missing value, kept as missing and trained on as 0.0
    o = str(tmp_path)
    package.ingest_embeddings(output_dir=o, csv_path=write_csv(tmp_path / "embeddings.csv", rows))
    assert json.loads((tmp_path / "report.json").read_text())["embeddings"] == {
        "num_ingested_rows": 400, "num_missing_values": 1, "num_unreadable_values": 0, "rows_with_empty_id": 0}
    with sqlite3.connect(tmp_path / "embeddings.db") as connection:
        # One table of a fixed shape, whatever the width: no statement grows with it.
        assert len(connection.execute("PRAGMA table_info(embeddings)").fetchall()) == 3
    package.ingest_audiences(output_dir=o, csv_path=write_csv(tmp_path / "audiences.csv",
                                                              [("m" + u[1:], "seed") for u in sorted(seed_users)]))
    package.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                            matching_csv_path=write_csv(tmp_path / "matching.csv", [(u, "m" + u[1:]) for u in users]))
    package.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, embeddings_path=f"{o}/embeddings.db")
    package.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db",
                          audiences_path=f"{o}/audiences.db", output_dir=o, add_noise=True)
    package.prepare_training_data(db_path=f"{o}/training.db", segments_file=None, merged_db_path=f"{o}/overlap.db",
                                  relevant_users_path=f"{o}/relevant_users.db", matching_db_path=f"{o}/matching.db",
                                  output_dir=o, embeddings_file=f"{o}/embeddings.db")
    scopes = json.loads((tmp_path / "scopes.json").read_text())["scopes"]
    columns = scopes["web"]["columns"]
    assert [c for c in columns if c.startswith("e")] == [f"e{i}" for i in range(width)]
    with open(tmp_path / scopes["web"]["file"], newline="") as table:
        trained = {row[0]: row for row in csv.reader(table)}
    first = [columns.index("e0"), columns.index(f"e{width - 1}")]
    for row in rows:
        expected = [float(row[2] or 0.0), float(row[-1] or 0.0)]
        assert [float(trained[row[0]][i]) for i in first] == expected
    out = tmp_path / "scored"
    out.mkdir()
    package.score_users(output_dir=str(out), training_data_dir_path=o, model_types=[package.ModelType.LOGIT])
    entry = json.loads((out / "scored_users.json").read_text())["scored_users"][0]
    with open(out / entry["path"], newline="") as scored:
        ranked = [(row[0], float(row[1])) for row in csv.reader(scored)]
    # The planted signal ranks the seed's users first: the values reached the model.
    assert roc_auc_score([u in seed_users for u, _ in ranked], [s for _, s in ranked]) > 0.9


@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
@pytest.mark.parametrize("width", [MAX_VALUES + 1, 10_000])
def test_a_wider_embeddings_table_is_refused_before_any_work(package, width, tmp_path):
    # The second line is malformed: a reader that went on past the first would name it instead.
    rows = [["u0", "web"] + ["0.5"] * width, ["u1", "web", "0.5"]]
    output = tmp_path / "out"
    output.mkdir()
    with pytest.raises(package.MediaDcrError) as caught:
        package.ingest_embeddings(output_dir=str(output), csv_path=write_csv(tmp_path / "embeddings.csv", rows))
    assert caught.value.safe_str() == (
        f"The embeddings table holds {width} embedding values a user; at most {MAX_VALUES} are supported")
    assert list(output.iterdir()) == []


# ---------------------------------------------------------------- empty ids

@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_an_empty_id_never_matches_and_is_counted(package, tmp_path, monkeypatch):
    """The advertiser's empty id would match every publisher row whose matching id is empty, and
    a publisher row of an empty user id would be one more user; each such row is left out."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    users = [f"u{i:03d}" for i in range(200)]
    matching = [(u, "m" + u[1:]) for u in users] + [("u900", ""), ("u901", ""), ("", "m000"), ("", "")]
    audiences = [("m" + u[1:], "shoes") for u in users[:120]] + [("", "shoes"), ("", "books")]
    o = str(tmp_path)
    package.ingest_audiences(output_dir=o, csv_path=write_csv(tmp_path / "audiences.csv", audiences))
    assert json.loads((tmp_path / "report.json").read_text())["audiences"] == {
        "num_ingested_rows": 120, "num_deduplicated_rows": 0, "rows_with_empty_id": 2,
        "memberships_dropped_per_type": {"shoes": 0}}
    package.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                            matching_csv_path=write_csv(tmp_path / "matching.csv", matching))
    package.ingest_segments(output_dir=o, csv_path=write_csv(tmp_path / "segments.csv",
                                                             [(u, "news") for u in users] + [("", "news")]))
    package.ingest_demographics(output_dir=o, csv_path=write_csv(tmp_path / "demographics.csv",
                                                                 [(u, "18-24", "f") for u in users] + [("", "", "m")]))
    embeddings = [[u, "web", "0.5"] for u in users] + [["", "web", "0.5"], ["", "app", "0.1"]]
    out = tmp_path / "embeddings"
    out.mkdir()
    package.ingest_embeddings(output_dir=str(out), csv_path=write_csv(tmp_path / "embeddings.csv", embeddings))
    assert json.loads((out / "report.json").read_text())["embeddings"]["rows_with_empty_id"] == 2
    package.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db",
                          audiences_path=f"{o}/audiences.db", output_dir=o, add_noise=False)
    databases = {"audiences": "SELECT matching_id FROM matching_ids",
                 "matching": "SELECT matching_id FROM matching_ids", "matching/": "SELECT user_id FROM publisher",
                 "segments": "SELECT user_id FROM segments", "demographics": "SELECT user_id FROM demographics",
                 "embeddings/embeddings": "SELECT user_id FROM embeddings"}
    for name, query in databases.items():
        with sqlite3.connect(tmp_path / (name.rstrip("/") + ".db")) as connection:
            assert "" not in {row[0] for row in connection.execute(query)}, name
    with sqlite3.connect(tmp_path / "overlap.db") as connection:
        matched = sorted(connection.execute("SELECT user_id FROM matched"))
    assert matched == [(u,) for u in users[:120]]
    statistics = json.loads((tmp_path / "overlap.json").read_text())["overlap_statistics"]
    assert [(e["audience_type"], e["overlap_size"]) for e in statistics] == [("shoes", 120)]


# ---------------------------------------------------------------- limits before work

@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_past_the_audience_types_limit_nothing_more_is_read_or_built(package, tmp_path, monkeypatch):
    ingest = sys.modules["kx_media_dcr.ingest"]
    created = []
    create_table = ingest.create_table
    monkeypatch.setattr(ingest, "create_table", lambda cursor, name, columns: created.append(name) or create_table(
        cursor, name, columns))
    upload = tmp_path / "audiences.csv"
    # 1,001 types, then a row the strict reader refuses: a reader that went on past the limit
    # would name that row instead.
    upload.write_text("".join(f"m{i:04d},type{i:04d}\n" for i in range(1001)) + 'm1,"broken\n')
    output = tmp_path / "out"
    output.mkdir()
    with pytest.raises(package.MediaDcrError) as caught:
        package.ingest_audiences(output_dir=str(output), csv_path=str(upload))
    assert caught.value.safe_str() == "The audiences table holds 1001 audience types; at most 1000 are allowed"
    assert created == []
    assert list(output.iterdir()) == []
    # At the limit the same upload is built.
    upload.write_text("".join(f"m{i:04d},type{i:04d}\n" for i in range(1000)))
    package.ingest_audiences(output_dir=str(output), csv_path=str(upload))
    assert "advertiser" in created


# ---------------------------------------------------------------- the counterfactual subsample

@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_training_takes_the_keyed_subsample_of_the_counterfactual(package):
    """A seed of 20 users beside 500 others: the model learns from 200 of the others (ten times
    the seed), drawn from the task's secret and the type's key, never the first rows."""
    import pandas as pd

    scoring = sys.modules["kx_media_dcr.score_users"]
    privacy = sys.modules["kx_media_dcr.privacy"]
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"user_id": [f"u{i:03d}" for i in range(520)], "matchable": 1,
                          "at_1": [1] * 20 + [0] * 500, "e0": rng.normal(size=520)})
    key = privacy.RequestKey(b"upload", "scope", "web")

    def learned_others(secret: str):
        draws = privacy.training_rng(bytes.fromhex(secret), key, "audience_model", "LOGIT", "web")
        support = sys.modules["kx_media_dcr.seed_bound"].SupportNoise(bytes.fromhex(secret), key)
        _, ids = scoring.fit_model(frame, "at_1", ["e0"], scoring.ModelType.LOGIT, draws, support)
        others = set(ids) - set(frame["user_id"][:20])
        assert len(others) == 200 and len(ids) == 400  # the seed ten times, and ten times as many others
        return others

    first, again, other = learned_others(SECRETS[0]), learned_others(SECRETS[0]), learned_others(SECRETS[1])
    assert first == again
    assert first != other
    for subsample in (first, other):
        assert subsample != set(frame["user_id"][20:220])


# ---------------------------------------------------------------- rows at the minimum

@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_a_row_and_an_audience_at_exactly_their_minimum_are_shown(package, tmp_path):
    """Without noise: 300 users, 100 in "news" and 200 in "sports"; the audience matches 60 of
    "news" and 40 of "sports" (100 in all). With a row minimum of 40 and an overlap minimum of
    100 both rows and the audience are shown; a minimum one higher hides the row, or the
    audience."""
    users = [f"u{i:03d}" for i in range(300)]
    segment = {u: "news" if i < 100 else "sports" for i, u in enumerate(users)}
    audience = users[:60] + users[100:140]
    o = str(tmp_path)
    package.ingest_segments(output_dir=o, csv_path=write_csv(tmp_path / "s.csv", list(segment.items())))
    package.ingest_audiences(output_dir=o, csv_path=write_csv(tmp_path / "a.csv", [("m" + u[1:], "shoes")
                                                                                  for u in audience]))
    package.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                            matching_csv_path=write_csv(tmp_path / "m.csv", [(u, "m" + u[1:]) for u in users]))
    package.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db")

    def rows(row_minimum, overlap_minimum):
        package.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db",
                              audiences_path=f"{o}/audiences.db", output_dir=o, add_noise=False,
                              min_overlap_size_in_statistics=overlap_minimum)
        package.compute_data_insights(db_path=f"{o}/db.db", segments_path=f"{o}/segments.db",
                                      relevant_users_path=f"{o}/relevant_users.db", overlap_path=f"{o}/overlap.db",
                                      min_postmatch_postround_segment_size=row_minimum,
                                      min_overlap_size_in_statistics=overlap_minimum, output_dir=o, add_noise=False)
        insights = json.loads((tmp_path / "segments.json").read_text())["audiences"]
        return [(row[0], row[-1]) for a in insights for row in a["aggregations"][0]["rows"]]

    assert rows(40, 100) == [("news", 60), ("sports", 40)]
    assert rows(41, 100) == [("news", 60)]
    assert rows(40, 101) == []


# ---------------------------------------------------------------- the planted threshold

@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_the_trainer_keeps_the_planted_seeds_leaf_by_its_own_noisy_count(package):
    """The planted threshold (`support/planted_keys.py`) through the type's scoring
    (`score_audience_type`), which draws its bound's noise itself from the secret and the type's
    request key: the tenth seed's leaf is kept under some keys and set under others, in the
    published scores of a user of each half of the block."""
    import pandas as pd

    scoring = sys.modules["kx_media_dcr.score_users"]
    privacy = sys.modules["kx_media_dcr.privacy"]
    upload = planted_keys.planted_upload()
    frame = pd.DataFrame({"user_id": upload.ids, "matchable": 1, "e0": upload.x[:, 0], "e1": upload.x[:, 1],
                          "at_0": upload.y})
    block = upload.x[:, 0] == 0
    # A user of each half who is no seed.
    probes = [upload.ids[block & (upload.x[:, 1] == coin) & (upload.y == 0)][0] for coin in (0, 1)]

    def halves(secret: bytes, request: bytes):
        merged, _, _ = scoring.score_audience_type({"web": frame}, "at_0", scoring.ModelType.XGB,
                                                   package.ModelEvaluationConfig(), privacy.FigureNoise(secret=secret),
                                                   True, privacy.RequestKey(request))
        return merged.set_index("user_id")["score"][probes].to_numpy()

    planted_keys.assert_kept_by_the_draw("SQLite media insights", halves)
