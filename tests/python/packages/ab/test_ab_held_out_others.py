"""The held-out users of AB's model evaluations, through the committed archives of AB media v7
and data labs v13 and v15 (which inherit its scoring): a type's seed users are held out by a
fold keyed with its upload, its other users by one fold of the secret alone, so a person whom no
type holds is held out in every type or in none; and the count of the held-out others starts from
the users of that fold, drawn once for the publisher's data and the held-out table (every model
without a sample, or one sample limit), less each type's seeds among them."""
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "spark"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))

from ab_modules import INHERITING_ARCHIVES, ROOM_KIND_OF  # noqa: E402
from entered_draws import assert_entered  # noqa: E402
from noise_draws import DrawLog  # noqa: E402
from others_draws import assert_held_out_drawn_once  # noqa: E402
from published_keys import check_registered  # noqa: E402
from rate_steps import multiples_of  # noqa: E402
from sandbox import imported_package  # noqa: E402

ARCHIVES_OF, ROOM_KINDS = INHERITING_ARCHIVES, ROOM_KIND_OF
SECRET = "5eed00a1" * 8
USERS = np.array([f"u{i:04d}" for i in range(3000)], dtype=object)
# Two audience types of the same publisher users, each its own seed and upload; "a_again" holds
# a's seed under another upload.
# Enough users that each type's held-out seed users and others are far above the lowered
# minimum under any secret.
TYPES = {"a": ("a1" * 32, range(0, 3000, 3)), "b": ("b2" * 32, range(1, 3000, 4)),
         "a_again": ("c3" * 32, range(0, 3000, 3))}
# A model without a sample, and one whose sample of 1,500 the 3,000 users exceed.
SAMPLE = 1500
SPLITS = [("LOGIT", None), ("KNN", SAMPLE)]


@pytest.fixture(scope="module", params=list(ARCHIVES_OF))
def package(request, tmp_path_factory):
    with imported_package(ARCHIVES_OF[request.param], tmp_path_factory.mktemp(request.param)) as kx:
        yield kx, sys.modules["kx_media_dcr.score_users"], sys.modules["kx_media_dcr.privacy"]


def _split(score_users, audience_type, model_type, secret=bytes.fromhex(SECRET)):
    """(the table's positions of the held-out users, their labels, the exact users of the others'
    fold its count reads and the type's seeds among them) of one type's evaluation split under
    `secret`."""
    key, seeds = TYPES[audience_type]
    labels = np.zeros(len(USERS), dtype=int)
    labels[list(seeds)] = 1
    draws = score_users.TrainingDraws(secret, bytes.fromhex(key))
    rows, test, counted = score_users._evaluation_split(labels, USERS, score_users.ModelType(model_type), draws)
    positions = np.arange(len(USERS)) if rows is None else rows
    return positions[test], labels[positions[test]], counted


@pytest.mark.parametrize("model_type,limit", SPLITS)
def test_every_type_holds_out_the_same_other_users_and_its_own_seeds(package, monkeypatch, model_type, limit):
    _, score_users, _ = package
    if limit is not None:
        monkeypatch.setattr(score_users, "KNN_MAX_ROWS", limit)
    split = {t: _split(score_users, t, model_type) for t in TYPES}
    seeds = {t: set(USERS[list(s)]) for t, (_, s) in TYPES.items()}
    held_others = {t: set(USERS[held[labels == 0]]) for t, (held, labels, _) in split.items()}
    held_seeds = {t: set(USERS[held[labels == 1]]) for t, (held, labels, _) in split.items()}
    # The users that are seeds of neither type are held out alike in both, and each type holds
    # out some of them.
    neither = set(USERS) - seeds["a"] - seeds["b"]
    assert held_others["a"] & neither == held_others["b"] & neither and held_others["a"] & neither
    # The exact users its count starts from are the same in every type; less the type's seeds
    # among them, they are the held-out others its evaluation reads.
    assert len({counted[0] for _, _, counted in split.values()}) == 1
    for t, (_, _, (users, fold_seeds)) in split.items():
        assert users - fold_seeds == len(held_others[t]), t
    # The same seed under another upload holds out other seed users, and the same other users.
    assert held_seeds["a"] != held_seeds["a_again"] and held_seeds["a"] and held_seeds["a_again"]
    assert held_others["a"] == held_others["a_again"]
    if limit is not None:
        assert all(len(held) < len(USERS) // 4 for held, _, _ in split.values())


def _evaluation_room(folder: Path, types=TYPES):
    """The training table of the 3,000 users (one value, 1 for a's seed) and the overlap of the
    types (`types`, all of TYPES by default), with their uploads' request keys and the
    publisher's data recorded."""
    training, overlap = folder / "training", folder / "overlap"
    training.mkdir()
    overlap.mkdir()
    rng = np.random.default_rng(3)
    f0 = np.where(np.arange(len(USERS)) % 3 == 0, 1.0, rng.random(len(USERS)) * 0.5)
    pq.write_table(pa.table({"user_id": list(USERS), "f0": f0, "one_hot": pa.array([[] for _ in USERS],
                                                                                  pa.list_(pa.int32()))}),
                   training / "training_data.parquet")
    (training / "training_data.json").write_text(json.dumps({"feature_columns": ["f0"], "dense_columns": ["f0"],
                                                            "one_hot_columns": [], "publisher_data": "2" * 64}))
    (training / "room_settings.json").write_text(json.dumps({"hide_absolute_audience_sizes": False}))
    rows = [(USERS[i], t) for t, (_, seeds) in types.items() for i in seeds]
    pd.DataFrame(rows, columns=["user_id", "audience_type"]).to_parquet(overlap / "overlap.parquet", index=False)
    (overlap / "overlap.metadata.json").write_text(json.dumps({"audiences": {
        t: {"advertiser_count": len(seeds), "overlap_count": len(seeds), "request_key": key}
        for t, (key, seeds) in types.items()}, "publisher_data": "2" * 64}))
    return training, overlap


def test_the_held_out_others_are_drawn_once_per_held_out_table(package, tmp_path, monkeypatch):
    """An evaluation of three types by a model without a sample and one with: the users of the
    others' fold are drawn at most once per held-out table (two), the types' seeds among them per
    type and table, and the per-type count of the held-out others no longer at all; every type
    is measured, and its published held-out size is its two noisy counts' sum."""
    kx, score_users, privacy = package
    monkeypatch.setattr(score_users, "KNN_MAX_ROWS", SAMPLE)
    monkeypatch.setattr(score_users, "MIN_AUDIENCE_SIZE", 2)
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    training, overlap = _evaluation_room(tmp_path)
    log = DrawLog()
    log.patch(privacy)
    out = tmp_path / "out"
    out.mkdir()
    report = kx.score_users_for_model_evaluation(output_dir=str(out), ss=None, overlap_dir=str(overlap),
                                                 training_data_dir_path=str(training), model_types=["LOGIT", "KNN"])
    assert_held_out_drawn_once(log, groups=2)
    noise = score_users.FigureNoise(data=score_users.evaluation_data(str(overlap), str(training)))
    for model_type, limit in SPLITS:
        for t, (key, _) in TYPES.items():
            held, labels, (users, fold_seeds) = _split(score_users, t, model_type, noise.secret)
            seeds = noise.count(score_users.TEST_SEED_FIGURE,
                                score_users.RequestKey(bytes.fromhex(key), "held_out", limit), int(labels.sum()))
            others = privacy.noisy_held_out_others(noise, users, fold_seeds, bytes.fromhex(key), limit)
            data = report[model_type][t]["roc_curve"]["data"]
            assert (data["test_set_positive_examples_size"], data["test_set_size"]) == (seeds, seeds + others)


# The held-out tables of an evaluation: the whole table (every model without a sample) and the
# samples of the HOWSO and KNN models, each a table of its own past its limit. The limits a
# test sets (below the 3,000 users, or above them) and the model types: the HOWSO model's sample
# of 150 holds out too few users to be learned, so it costs its draws and no training.
SAMPLE_LIMITS = {"past both samples": (150, SAMPLE), "below both samples": (4_000, 20_000)}
EVALUATED = ["LOGIT", "HOWSO", "KNN"]
# What an evaluation of one type draws: the type's overlap gate, and per held-out table the
# held-out seed users, the type's seeds among the others' fold and that fold's users.
HELD_OUT_FIGURES = ("model_quality.test_set_positive_examples_size", "held_out.fold_seeds", "held_out.scope_users")


@pytest.mark.parametrize("sizes", sorted(SAMPLE_LIMITS))
def test_an_evaluation_takes_the_draws_the_registry_enters(package, request, tmp_path, monkeypatch, sizes):
    """One type of one upload, evaluated by a model without a sample, the HOWSO model and the KNN
    model: past both sample limits each of the three is a held-out table of its own, and the type
    draws its held-out seed users, its seeds among the others' fold and that fold's users once
    per table, three times each, as the registry enters them (and its overlap gate once); below
    them, one table and one draw each. The report publishes only keys the registry holds."""
    kx, score_users, privacy = package
    howso, knn = SAMPLE_LIMITS[sizes]
    monkeypatch.setattr(score_users, "HOWSO_MAX_ROWS", howso)
    monkeypatch.setattr(score_users, "KNN_MAX_ROWS", knn)
    monkeypatch.setattr(score_users, "MIN_AUDIENCE_SIZE", 60)
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    training, overlap = _evaluation_room(tmp_path, {"a": TYPES["a"]})
    log = DrawLog()
    log.patch(privacy)
    out = tmp_path / "out"
    out.mkdir()
    report = kx.score_users_for_model_evaluation(output_dir=str(out), ss=None, overlap_dir=str(overlap),
                                                 training_data_dir_path=str(training), model_types=EVALUATED)
    room = ROOM_KINDS[request.node.callspec.params["package"]]
    below = sizes == "below both samples"
    # Below both sample limits the whole table is the one held-out table: two draws fewer of each.
    counts = assert_entered(room, log, ("overlap", *HELD_OUT_FIGURES),
                            fewer={figure: 2 for figure in HELD_OUT_FIGURES} if below else None)
    assert all(counts[figure] == (1 if below else 3) for figure in HELD_OUT_FIGURES), counts
    # The model without a sample is learned and published, and past its limit the KNN model's
    # sample too, with its size; the report's keys are registered.
    assert report["LOGIT"]["a"]["roc_curve"]["data"]["test_set_positive_examples_size"] > 60
    assert (report["KNN"]["a"]["roc_curve"].get("sample_size") == SAMPLE) == (not below)
    seen = check_registered(room, [out])
    assert {"test_set_positive_examples_size", "test_set_size", "auc", *([] if below else ["sample_size"])} <= seen


# Types of 6,000 users whose held-out others number some 300 to 345: a rate measured on them is
# published to a hundredth where their count's margin reads one draw of noise, to a fiftieth
# where it reads the two it sums (from 341 on, not 300).
STEP_USERS = 6000
STEP_SEEDS = (4275, 4320, 4365, 4410, 4455, 4500)


def _step_room(folder: Path):
    """The training table of STEP_USERS users (one value of noise) and an overlap of types of
    STEP_SEEDS seed users each, drawn apart."""
    rng = np.random.default_rng(17)
    users = [f"v{i:05d}" for i in range(STEP_USERS)]
    training, overlap = folder / "training", folder / "overlap"
    training.mkdir()
    overlap.mkdir()
    pq.write_table(pa.table({"user_id": users, "f0": rng.random(STEP_USERS),
                             "one_hot": pa.array([[] for _ in users], pa.list_(pa.int32()))}),
                   training / "training_data.parquet")
    (training / "training_data.json").write_text(json.dumps({"feature_columns": ["f0"], "dense_columns": ["f0"],
                                                            "one_hot_columns": [], "publisher_data": "2" * 64}))
    (training / "room_settings.json").write_text(json.dumps({"hide_absolute_audience_sizes": False}))
    types = {f"t{k}": sorted(rng.choice(STEP_USERS, seeds, replace=False)) for k, seeds in enumerate(STEP_SEEDS)}
    rows = [(users[i], t) for t, seeds in types.items() for i in seeds]
    pd.DataFrame(rows, columns=["user_id", "audience_type"]).to_parquet(overlap / "overlap.parquet", index=False)
    (overlap / "overlap.metadata.json").write_text(json.dumps({"audiences": {
        t: {"advertiser_count": len(seeds), "overlap_count": len(seeds), "request_key": f"{k + 1}e" * 32}
        for k, (t, seeds) in enumerate(types.items())}, "publisher_data": "2" * 64}))
    return training, overlap


def test_the_rate_step_reads_the_spread_of_the_held_out_others_two_draws(package, tmp_path, monkeypatch):
    """Each type's curve is rounded to the coarser of the steps its noisy held-out seed count
    admits (one draw) and its noisy held-out others admit (two draws, `privacy.summed_scale`); at
    least one type's others fall where one draw's margin would admit a finer step."""
    kx, score_users, privacy = package
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    training, overlap = _step_room(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    report = kx.score_users_for_model_evaluation(output_dir=str(out), ss=None, overlap_dir=str(overlap),
                                                 training_data_dir_path=str(training), model_types=["LOGIT"])
    scale, minimum, finer = privacy.NOISE_SCALE, score_users.MIN_AUDIENCE_SIZE, []
    for t, quality in report["LOGIT"].items():
        data = quality["roc_curve"]["data"]
        seeds = data["test_set_positive_examples_size"]
        others = data["test_set_size"] - seeds
        step = max(privacy.rate_step(seeds, scale, minimum),
                   privacy.rate_step(others, privacy.summed_scale(scale, 2), minimum))
        if step > privacy.rate_step(min(seeds, others), scale, minimum):
            finer.append(t)
        assert multiples_of(data["fpr"] + data["tpr"] + [data["auc"]], step), t
    assert finer, "no type's held-out others fell between the margins of one draw and of two"
