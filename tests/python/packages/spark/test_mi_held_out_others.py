"""The held-out users of the Spark media insights scoring (v4, and v5 that ships it), called on
the committed archives: a type's seed users are held out by a fold keyed with its upload, its
other users by one fold of the secret alone, so two types over the same publisher users hold
out exactly the same users of neither, whatever their seeds, and a type's held-out seeds still
change with its upload. The count of a scope's held-out others starts from the scope's users of
the others' fold that its figures judge, one exact count for every type; after the merge each
user of that fold counts in one home scope, and one whose home scope the type did not evaluate
leaves the merged evaluation. With the noise off, every published held-out size is the exact
size of the ranking it was measured on.

The fixture: 3,000 users in scopes "a" and "b", and the half of the users who are no seed of
"at_1" with an even number also in "c" (so "at_1" learns no model there, and those users are
in three scopes: past the two a user is judged in, and many of them at home in "c")."""
import importlib
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from media_rooms import training_table, write_training
from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from noise_draws import recorded_draws  # noqa: E402
from entered_draws import assert_entered  # noqa: E402
from others_draws import assert_held_out_drawn_once  # noqa: E402

ARCHIVE = {version: ARCHIVES / "media_insights" / f"kx_media_dcr_{version}.tar.gz" for version in ("v4", "v5")}
SCOPES = ("a", "b", "c")
LABELS = ("at_0", "at_1")
N = 3000
SECRET = bytes.fromhex(SANDBOX_RESULT_HASH)


def fixture_frame() -> pd.DataFrame:
    rng = np.random.default_rng(17)
    labels = {label: (rng.random(N) < 0.3).astype(int) for label in LABELS}
    ids = np.array([f"u{i:05d}" for i in range(N)], dtype=object)
    frames = []
    for scope in SCOPES:
        rows = np.ones(N, dtype=bool) if scope != "c" else (labels["at_1"] == 0) & (np.arange(N) % 2 == 0)
        frames.append(pd.DataFrame({"user_id": ids[rows], "scope": scope, "matchable": 1,
                                    **{label: values[rows] for label, values in labels.items()},
                                    "e0": rng.normal(size=rows.sum()) + 2 * labels["at_0"][rows],
                                    "e1": rng.normal(size=rows.sum()) + 2 * labels["at_1"][rows]}))
    return pd.concat(frames, ignore_index=True)


@pytest.fixture(params=sorted(ARCHIVE))
def package(request, tmp_path):
    with imported_package(ARCHIVE[request.param], tmp_path / "package"):
        yield (importlib.import_module("kx_media_dcr.score_users"), importlib.import_module("kx_media_dcr.privacy"),
               importlib.import_module("kx_media_dcr.model_quality"))


def table_of(score_users, tmp_path, frame):
    path = tmp_path / "training.parquet"
    frame.drop(columns=list(LABELS)).to_parquet(path, index=False)
    return training_table(score_users, path, frame)


def held_out_rows(score_users, table, label, secret, key):
    """{scope: the held-out rows (user_id, label) of its evaluation model} of one type."""
    draws = score_users.TrainingDraws(secret, key, score_users.ModelType.LOGIT)
    held = {}
    for scope in SCOPES:
        _, evaluator, test = score_users.train_scope(table, scope, label, ["e0", "e1"], score_users.ModelType.LOGIT,
                                                     draws, True, audience=False,
                                                     folds=score_users.fold_key(secret, key))
        held[scope] = test
    return held


def test_two_types_hold_out_the_same_other_users_and_their_seeds_by_upload(package, tmp_path):
    score_users, privacy, _ = package
    frame = fixture_frame()
    table = table_of(score_users, tmp_path, frame)
    seeds = {label: set(frame.loc[frame[label] == 1, "user_id"]) for label in LABELS}
    uploads = {"at_0": privacy.GroupDigest(101, 400), "at_1": privacy.GroupDigest(202, 400)}
    held = {label: held_out_rows(score_users, table, label, SECRET, uploads[label]) for label in LABELS}
    # The other users' fold is the secret's alone: the package's fold rule over every id.
    ids = np.array(sorted(set(frame["user_id"])), dtype=object)
    fold = set(ids[privacy.keyed_folds(ids, privacy.others_fold_key(SECRET), 5) == 0])
    for scope in SCOPES:
        users = set(frame.loc[frame["scope"] == scope, "user_id"])
        others = {label: set(held[label][scope].loc[held[label][scope][label] == 0, "user_id"]) for label in LABELS}
        # The users of neither type that each holds out are the same, the fold's users of the scope.
        neither = users - seeds["at_0"] - seeds["at_1"]
        assert others["at_0"] & neither == others["at_1"] & neither == fold & neither
        assert 0.1 * len(neither) < len(fold & neither) < 0.3 * len(neither)
        for label in LABELS:
            assert others[label] == (fold & users) - seeds[label]
    # Another upload of "at_0" (one more id) holds out other seed users, and the same others.
    again = held_out_rows(score_users, table, "at_0", SECRET, privacy.GroupDigest(102, 401))
    for scope in ("a", "b"):
        before, after = held["at_0"][scope], again[scope]
        assert set(before.loc[before["at_0"] == 1, "user_id"]) != set(after.loc[after["at_0"] == 1, "user_id"])
        assert set(before.loc[before["at_0"] == 0, "user_id"]) == set(after.loc[after["at_0"] == 0, "user_id"])


def test_the_scope_users_of_the_held_out_others_are_one_exact_count_for_every_type(package, tmp_path):
    """Per scope, the judged held-out rows of each type, less its seeds, are the scope's judged
    users of the others' fold less the type's seeds among them: the users count is the same for
    both types, and the judged-scope bound leaves some of the users of three scopes out of one."""
    score_users, privacy, _ = package
    frame = fixture_frame()
    table = table_of(score_users, tmp_path, frame)
    others = table.held_out_others(SECRET)
    uploads = {"at_0": privacy.GroupDigest(101, 400), "at_1": privacy.GroupDigest(202, 400)}
    implied = {}
    for label in LABELS:
        folds = score_users.fold_key(SECRET, uploads[label])
        for scope, test in held_out_rows(score_users, table, label, SECRET, uploads[label]).items():
            unjudged = table.unjudged(scope, label, folds, others.key)
            judged = test[score_users.judged_rows(test["user_id"], np.ones(len(test), dtype=bool), unjudged)]
            non_seeds = int((judged[label] == 0).sum())
            assert non_seeds == others.judged[scope] - others.judged_seeds.get((label, scope), 0), (label, scope)
            implied.setdefault(scope, set()).add(non_seeds + others.judged_seeds.get((label, scope), 0))
    assert implied == {scope: {others.judged[scope]} for scope in SCOPES}
    ids = np.array(sorted(set(frame["user_id"])), dtype=object)
    fold = set(ids[privacy.keyed_folds(ids, privacy.others_fold_key(SECRET), 5) == 0])
    in_fold = {scope: len(fold & set(frame.loc[frame["scope"] == scope, "user_id"])) for scope in SCOPES}
    assert all(others.judged[scope] <= in_fold[scope] for scope in SCOPES)
    assert sum(others.judged.values()) < sum(in_fold.values())
    # Each user of the fold has one home scope.
    assert sum(others.home.values()) == len(fold)


def test_the_merged_held_out_others_are_those_at_home_in_an_evaluated_scope(package, tmp_path, monkeypatch):
    """With the noise off, each published held-out size is the exact size of its ranking; after
    the merge, "at_1" (no model in "c") evaluates only the others whose home is "a" or "b", fewer
    than the users of the fold it holds out there, while "at_0" evaluates every user of the fold.
    The steps read the others' count at the scale of the draws it sums: two per scope, one per
    evaluated scope and one more after the merge."""
    score_users, privacy, model_quality = package
    draws, step = [], score_users.rate_step
    monkeypatch.setattr(sys.modules["kx_media_dcr.type_evaluation"], "rate_step",
                        lambda noise, key, positives, others, summed: draws.append(summed) or step(
                            noise, key, positives, others, summed))
    frame = fixture_frame()
    table = table_of(score_users, tmp_path, frame)
    noise = privacy.FigureNoise(enabled=False)
    evaluation = model_quality.ModelEvaluationConfig.from_json({"preScopeMerge": ["ROC_CURVE"],
                                                                "postScopeMerge": ["ROC_CURVE"]})
    others = table.held_out_others(noise.secret)
    ids = np.array(sorted(set(frame["user_id"])), dtype=object)
    fold = set(ids[privacy.keyed_folds(ids, privacy.others_fold_key(noise.secret), 5) == 0])
    assert others.home.get("c", 0) > 0
    for label, number in zip(LABELS, (101, 202)):
        _, quality, held_scores = score_users.score_audience_type(
            table, list(SCOPES), label, ["e0", "e1"], score_users.ModelType.LOGIT, evaluation, noise,
            privacy.GroupDigest(number, 400), audience=False)
        seeds = set(frame.loc[frame[label] == 1, "user_id"])
        evaluated = [entry["scope"] for entry in quality["pre_merge"]["roc_curve"]]
        assert evaluated == (["a", "b", "c"] if label == "at_0" else ["a", "b"])
        positives = int(held_scores["in_overlap"].sum())
        merged_others = len(held_scores) - positives
        at_home = sum(others.home[scope] - others.home_seeds.get((label, scope), 0) for scope in evaluated)
        assert merged_others == at_home
        if label == "at_0":
            assert merged_others == len(fold - seeds)
        else:
            assert merged_others == len(fold - seeds) - others.home["c"] < len(fold - seeds)
        post = quality["post_merge"]["roc_curve"]["data"]
        assert post["test_set_size"] == len(held_scores)
        assert post["test_set_positive_examples_size"] == positives
        shown = [entry["data"] is not None for entry in quality["pre_merge"]["roc_curve"]]
        assert any(shown)
        assert draws == [2] * sum(shown) + [len(evaluated) + 1], (label, shown)
        draws.clear()


# (noisy held-out seed users, noisy held-out others, the others' margin in draws of scale 10,
# the step): a step's least count is 2 / step plus ten scales, 300 for a hundredth at one draw's
# scale, 341 at the two draws' of a scope's others.
STEPS = [(1000, 320, 1, 0.01), (1000, 320, 2, 0.02), (1000, 342, 2, 0.01), (320, 1000, 2, 0.01),
         (290, 1000, 2, 0.02), (1000, 200, 4, 0.05)]


@pytest.mark.parametrize("positives, others, draws, step", STEPS)
def test_the_step_reads_the_others_at_the_scale_of_their_draws(package, positives, others, draws, step):
    score_users, privacy, _ = package
    noise = privacy.FigureNoise(enabled=False)
    assert score_users.rate_step(noise, None, positives, others, draws) == step


def scored_draws(package, tmp_path, model_types, store_scored_users: bool):
    """The draws of the scoring node over the training data in `tmp_path`/training, its quality
    evaluated before and after the merge."""
    score_users, _, model_quality = package
    evaluation = model_quality.ModelEvaluationConfig.from_json({"preScopeMerge": ["ROC_CURVE"],
                                                                "postScopeMerge": ["ROC_CURVE"]})
    (tmp_path / "scored").mkdir()
    with recorded_draws() as log:
        score_users.score_users(output_dir=str(tmp_path / "scored"), training_data_dir_path=str(tmp_path / "training"),
                                model_evaluation_config=evaluation, model_types=model_types,
                                store_scored_users=store_scored_users)
    return log


def test_the_held_out_others_are_drawn_once_per_scope_for_many_types(package, tmp_path, monkeypatch):
    """The scoring node of five types over the three scopes, its quality evaluated before and
    after the merge: each scope's held-out users are drawn once for every type, and each type
    draws its held-out seeds among them."""
    score_users = package[0]
    rng = np.random.default_rng(23)
    frame = fixture_frame()
    types = [f"at_{number}" for number in range(5)]
    users = frame["user_id"].str[1:].astype(int).to_numpy()
    for label in types[2:]:
        frame[label] = (rng.random(N) < 0.3).astype(int)[users]
    write_training(tmp_path / "training", frame, feature_columns=["e0", "e1"], scopes=list(SCOPES),
                   total_num_users_across_scopes=N,
                   audience_type_columns=[{"full_name": f"type{number}", "one_hot_column": label, "number": number,
                                           "upload": {"total": str(number + 1), "members": 900}}
                                          for number, label in enumerate(types)])
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    log = scored_draws(package, tmp_path, [score_users.ModelType.LOGIT], store_scored_users=False)
    assert {"held_out.scope_users", "held_out.home_users", "held_out.fold_seeds"} <= log.figures()
    assert_held_out_drawn_once(log, groups=len(SCOPES))
    log.assert_no_shared_draw()


def test_the_scoring_of_one_type_in_one_scope_takes_the_draws_the_registry_enters(package, tmp_path, monkeypatch):
    """The scoring node of one type in one scope, a model without a sample and the KNN model, its
    quality evaluated before and after the merge: every figure it draws takes as many draws as
    the registry enters for one person of that type and scope (the scope's gates, its held-out
    users and the type's seeds among them once per scope and after the merge, the quality's
    counts, the seed's size), none more (a scope's held-out users were entered twice)."""
    score_users = package[0]
    frame = fixture_frame()
    frame = frame[frame["scope"] == "a"].reset_index(drop=True)
    write_training(tmp_path / "training", frame, feature_columns=["e0", "e1"], scopes=["a"],
                   total_num_users_across_scopes=N,
                   audience_type_columns=[{"full_name": "type0", "one_hot_column": "at_0", "number": 0,
                                           "upload": {"total": "1", "members": 900}}])
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    log = scored_draws(package, tmp_path, [score_users.ModelType.LOGIT, score_users.ModelType.KNN],
                       store_scored_users=True)
    counts = assert_entered("media_insights_spark", log, (
        "lookalike.scope_seed", "lookalike.scope_users", "held_out.scope_users", "held_out.home_users",
        "held_out.fold_seeds", "model_quality.*", "seed_audience_size"))
    assert counts["held_out.scope_users"] == 1 and counts["held_out.fold_seeds"] == 2
