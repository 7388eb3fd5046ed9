"""The held-out users of the lookalike computes' evaluation, through the package's own scoring.

A type's seed users are held out by a fold keyed with its upload; its other users by one fold of
the secret alone, the same for every type. The count of a scope's held-out others is the scope's
users of that fold that its figures judge, drawn once for the publisher's data and the scope,
less the type's seeds among them; after the merge, each user of the fold counts in its home scope
alone. Held out by a fold keyed with the type, a person whom no type holds entered a fresh draw
of the held-out others in every type evaluated, up to every type of one upload.

The fixture: three scopes (more than the two a held-out user is judged in, so the judged-scope
bound and the home scopes are at work), every user in "web", most in "app", a third in "tv",
each scope's labels the user's own, and three types of different seeds over the same users; the
last holds nobody of "tv", which so does not evaluate it.
"""
import sys
from collections import defaultdict

import numpy as np
import pandas as pd
import pytest

from lookalike_sandbox import bound_secret, import_revision, purge_package, recorded_draws, write_scopes
from entered_draws import assert_entered, drawn_counts, registered_entered
from others_draws import assert_held_out_drawn_once

SECRET = "3c4d5e6f" * 8
USERS = 2400
TYPES = 3
REQUESTS = {f"type_{k}": f"{k + 1:02x}" * 32 for k in range(TYPES)}
SCOPE_USERS = {"app": 0.7, "tv": 0.35, "web": 1.0}
USERS_FIGURE, HOME_FIGURE, SEEDS_FIGURE = "held_out.scope_users", "held_out.home_users", "held_out.fold_seeds"


@pytest.fixture(scope="module", params=["compute-v1", "compute-v3"])
def compute(request, tmp_path_factory):
    kx = import_revision(request.param, tmp_path_factory.mktemp(request.param) / "pkg")
    yield kx
    purge_package()


def _publisher() -> dict:
    """{scope: its training frame}: each user's matchable flag, labels and features are the same
    in every scope that holds it; type k's seed follows the first feature, shifted by k, and the
    last type's seed leaves out the users of "tv"."""
    rng = np.random.default_rng(23)
    signal, share = rng.normal(0, 1, USERS), rng.random(USERS)
    frame = pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(USERS)],
                          "matchable": (rng.random(USERS) < 0.9).astype(int)})
    for k in range(TYPES):
        frame[f"at_{k}"] = ((signal + rng.normal(0, 0.7, USERS) > 0.3 + 0.2 * k) & (frame["matchable"] == 1)).astype(int)
    frame[f"at_{TYPES - 1}"] &= (share >= SCOPE_USERS["tv"]).astype(int)
    frame["e0"] = np.round(signal + rng.normal(0, 0.5, USERS), 4)
    frame["e1"] = np.round(rng.normal(0, 1, USERS), 4)
    return {scope: frame[share < part].reset_index(drop=True) for scope, part in SCOPE_USERS.items()}


def test_types_hold_out_the_same_other_users_and_their_own_seeds(compute):
    """Two types of different seeds over the same users hold out exactly the same users that
    neither holds, a fifth of them, and each type's other users are the others' fold; a type's
    held-out seed users change with its upload (a fresh fifth), and another secret holds out
    other users."""
    models = compute.score_users.__globals__["models"]
    secret = bound_secret(compute, SECRET)
    users = pd.Series([f"u{i:05d}" for i in range(6000)])
    rng = np.random.default_rng(3)
    seeds = {name: rng.random(len(users)) < 0.3 for name in REQUESTS}
    held = {name: models.held_out_users(users, seeds[name], secret, bytes.fromhex(REQUESTS[name])) for name in REQUESTS}
    fold = models.others_fold_users(users, secret)
    neither = ~seeds["type_0"] & ~seeds["type_1"]
    assert np.array_equal(held["type_0"][neither], held["type_1"][neither])
    assert abs(held["type_0"][neither].mean() - 0.2) < 0.02
    assert all(np.array_equal(held[name][~seeds[name]], fold[~seeds[name]]) for name in REQUESTS)
    again = models.held_out_users(users, seeds["type_0"], secret, bytes.fromhex(REQUESTS["type_1"]))
    own = seeds["type_0"]
    assert abs(again[own].mean() - 0.2) < 0.03 and (again[own] & held["type_0"][own]).mean() < 0.07
    other_secret = models.others_fold_users(users, bound_secret(compute, "9a" * 32))
    assert (other_secret & fold).mean() < 0.06


def _scored(kx, folder, monkeypatch):
    """The scoring of the fixture's training data with its noise drawn at 0: (the draw log,
    {(type, scope or "merged"): the labels of the held-out users its figures are measured on})."""
    score_users = sys.modules[kx.score_users.__module__]
    folder.mkdir()
    write_scopes(folder, _publisher(), USERS, REQUESTS)
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    monkeypatch.setattr(kx.privacy.FigureNoise, "draw", lambda noise, figure, group: 0.0)
    monkeypatch.setattr(kx.score_users.__globals__["train_model"], "__defaults__", (("LOGIT",),))
    labels, stage = {}, []
    for name, at in (("_pre_merge_quality", lambda args: (args[2], args[9])),
                     ("_post_merge_quality", lambda args: (args[3], "merged"))):
        def judged(*args, _original=getattr(score_users, name), _at=at, **named):
            stage.append(_at(args))
            return _original(*args, **named)

        monkeypatch.setattr(score_users, name, judged)

    def evaluated(types, scored_labels, *rest, _original=score_users._evaluate, **named):
        labels[stage[-1]] = np.asarray(scored_labels)
        return _original(types, scored_labels, *rest, **named)

    monkeypatch.setattr(score_users, "_evaluate", evaluated)
    evaluation = kx.ModelEvaluationConfig.with_stringified_types(["ROC_CURVE"], ["ROC_CURVE"])
    with recorded_draws() as log:
        kx.score_users(output_dir=str(folder), training_data_dir_path=str(folder), model_evaluation_config=evaluation)
    return log, labels


def _exact(log, figure: str) -> dict:
    """{key (hexadecimal): the exact counts drawn on it} of one figure."""
    counts = defaultdict(set)
    for (_, drawn, key), values in log.draws.items():
        if drawn == figure:
            counts[key] |= set(values)
    return counts


def test_the_held_out_others_are_one_count_of_the_publishers_data_per_scope(compute, tmp_path, monkeypatch):
    """Scored with every type evaluated in every scope but the last in "tv": each scope's users of the others' fold
    are drawn on one exact count whatever the type (no draw serves two counts), once per scope,
    and the old per-type draw of the held-out others is gone (`assert_held_out_drawn_once`);
    the count each type's figures read, the scope's users less the type's seeds among them, is
    the exact number of other held-out users its evaluation is measured on, in each scope after
    the judged-scope bound, and after the merge, where each user counts in its home scope and
    one whose home scope the type did not evaluate leaves the merged evaluation."""
    log, labels = _scored(compute, tmp_path / "scored", monkeypatch)
    log.assert_no_shared_draw({USERS_FIGURE, HOME_FIGURE, SEEDS_FIGURE})
    assert_held_out_drawn_once(log, groups=len(SCOPE_USERS))
    privacy = compute.privacy
    users, homes, seeds = _exact(log, USERS_FIGURE), _exact(log, HOME_FIGURE), _exact(log, SEEDS_FIGURE)
    publisher = {scope: privacy.RequestKey(privacy.PUBLISHER_REQUEST, "scope", scope).key().hex() for scope in SCOPE_USERS}
    assert set(users) == set(homes) == set(publisher.values())
    evaluated = {name: [scope for scope in SCOPE_USERS if (name, scope) in labels] for name in REQUESTS}
    last = f"type_{TYPES - 1}"
    assert evaluated == {**{name: list(SCOPE_USERS) for name in REQUESTS}, last: ["app", "web"]}
    assert all((name, "merged") in labels for name in REQUESTS)
    for name, request in REQUESTS.items():
        request = bytes.fromhex(request)
        for scope in evaluated[name]:
            [fold_seeds] = seeds[privacy.RequestKey(request, "scope", scope).key().hex()]
            [judged] = users[publisher[scope]]
            assert judged - fold_seeds == int((labels[name, scope] == 0).sum()), (name, scope)
        [merged_seeds] = seeds[privacy.RequestKey(request, "merged").key().hex()]
        home_total = sum(next(iter(homes[publisher[scope]])) for scope in evaluated[name])
        assert home_total - merged_seeds == int((labels[name, "merged"] == 0).sum()), name
    # The bound is at work: the users of "tv" are all in the other two scopes, so some of them
    # are judged elsewhere, and each user of the fold is counted in one home scope.
    judged_total = sum(next(iter(users[key])) for key in publisher.values())
    assert sum(next(iter(homes[key])) for key in publisher.values()) < judged_total


def test_one_type_in_one_scope_takes_the_draws_the_registry_enters(compute, tmp_path, monkeypatch):
    """The scoring of one type in one scope, its quality evaluated before and after the merge:
    every figure drawn takes as many draws as the registry enters for one person of that type
    and scope (the scope's gates and held-out users, the held-out seeds' counts, the noisy
    areas, one model choice among the candidates' noisy areas), none more; the type's seeds among
    the others' fold, entered for a scope and after the merge, are drawn exactly once where one
    scope is all there is to merge: the merge of one scope reuses that scope's draws (the
    registry's count is that of two scopes or more, where the merge draws its own)."""
    folder = tmp_path / "scored"
    folder.mkdir()
    frame = _publisher()["web"].drop(columns=[f"at_{k}" for k in range(1, TYPES)])
    write_scopes(folder, {"web": frame}, USERS, {"type_0": REQUESTS["type_0"]})
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    evaluation = compute.ModelEvaluationConfig.with_stringified_types(["ROC_CURVE", "JACCARD"], ["ROC_CURVE", "JACCARD"])
    with recorded_draws() as log:
        compute.score_users(output_dir=str(folder), training_data_dir_path=str(folder), model_evaluation_config=evaluation)
    assert_entered("lookalike_computes", log, (
        "lookalike.scope_seed", "lookalike.scope_users", "held_out.scope_users", "held_out.fold_seeds",
        "model_quality.*", "model_choice.*"),
        fewer={"held_out.fold_seeds": 1, "model_quality.*": 1})


def test_one_type_in_two_scopes_draws_the_merges_own_held_out_seeds(compute, tmp_path, monkeypatch):
    """The scoring of one type in two scopes that hold the same users (every held-out user is
    judged in both, as many as the bound allows): the type's seeds among the others' fold are
    drawn in each scope and once more after the merge, and each scope's users of the fold once,
    exactly as the registry enters them at two scopes (the merge of one scope draws none: the
    test of one scope above)."""
    folder = tmp_path / "scored"
    folder.mkdir()
    frame = _publisher()["web"].drop(columns=[f"at_{k}" for k in range(1, TYPES)])
    write_scopes(folder, {"app": frame, "web": frame}, USERS, {"type_0": REQUESTS["type_0"]})
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    evaluation = compute.ModelEvaluationConfig.with_stringified_types(["ROC_CURVE"], ["ROC_CURVE"])
    with recorded_draws() as log:
        compute.score_users(output_dir=str(folder), training_data_dir_path=str(folder), model_evaluation_config=evaluation)
    counts = drawn_counts(log, "lookalike_computes")
    for figure in (SEEDS_FIGURE, USERS_FIGURE, "model_quality.*"):
        assert counts[figure] == registered_entered("lookalike_computes", figure, scopes=2), (figure, counts)
    assert counts[SEEDS_FIGURE] == 3
