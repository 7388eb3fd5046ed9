"""A seed's row trains and gates in a bounded number of the publisher's scopes, in every lineage
that learns per scope, each fed the fixture of `support/many_scopes.py` through its own scoring
entry (every scope's gate, training and bound, and its scores), from its committed archive:

- SQLite media insights (`score_users.score_audience_type`, v0 to v3), Spark media insights
  (`score_users.score_audience_type` over the training table, v4 and v5) and the lookalike
  packages and computes (`score_users._train_models`, 0.1.0 to 0.3.0, computes v1 and v3);
- with C plus a member uploaded, every scope but at most SCOPES_PER_SEED of them learns and
  scores exactly as if the member were not in its data (the member's row then enters their
  gates, counts and models nowhere), and at least one scope learns from it;
- with the bound lifted, the member's row moves more scopes than that, which is the fault
  guarded against;
- through the lineage's entry, members and ids of nobody flagged alike by the scopes that rank
  their half of the tied block first (one-sided Fisher p of at least TOLD_APART over TARGETS of
  each): 40 uploads of 16 scopes each, about a minute a lineage, so run with
  PVL_MANY_SCOPES=1 (with the bound lifted, the members are told apart)."""
import json
import os
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
import many_scopes as fixtures  # noqa: E402
from lineage_archive import imported  # noqa: E402
from package_patches import rule_modules, unbounded_scopes  # noqa: E402

# A secret of this suite alone.
SECRET = bytes.fromhex("5c0e" * 16)
# Every archive of a lineage that learns per scope (the lookalike computes v1 and v3 are one
# archive's bytes).
LINEAGES = {"sqlite_mi_v0": "media_insights/kx_media_dcr_v0.tar.gz",
            "sqlite_mi_v3": "media_insights/kx_media_dcr_v3.tar.gz",
            "spark_v4": "media_insights/kx_media_dcr_v4.tar.gz", "spark_v5": "media_insights/kx_media_dcr_v5.tar.gz",
            "lookalike_0.1.0": "lookalike_media/kx_media_dcr-0.1.0.tar.gz",
            "lookalike_0.2.0": "lookalike_media/kx_media_dcr-0.2.0.tar.gz",
            "lookalike_0.3.0": "lookalike_media/kx_media_dcr-0.3.0.tar.gz",
            "lookalike_compute": "lookalike_media/kx_media_dcr-compute-v3.tar.gz"}
# One archive of each code path, where the bound lifted is shown to move more scopes: the
# fixture's power, checked once a code path.
LIFTED = ("sqlite_mi_v3", "spark_v5", "lookalike_0.3.0", "lookalike_compute")
LABEL, AUDIENCE = "at_0", "many_scopes"
# The scopes a seed's row trains and gates in, as the reference states it.
STATED_SCOPES = 2


@pytest.fixture(scope="module")
def fixture():
    return fixtures.many_scopes()


# The scopes of the fixture on which a member's one upload is compared with the data without it:
# enough to hold more than SCOPES_PER_SEED of them twice over.
COMPARED_SCOPES = 6


@pytest.fixture(scope="module")
def compared():
    return fixtures.many_scopes(scopes=COMPARED_SCOPES)


@pytest.fixture(scope="module", params=sorted(LINEAGES))
def lineage(request, tmp_path_factory):
    names = ("score_users", "privacy") + (("noisy_counts",) if request.param.startswith("lookalike") else ())
    with imported(LINEAGES[request.param], names, tmp_path_factory.mktemp(request.param)) as modules:
        yield request.param, modules


def _lift_bound(monkeypatch, privacy) -> None:
    """The bound lifted: every scope of a seed kept (in the index and in the module of the
    bounds, whose rules of the held-out users read it)."""
    lifted = unbounded_scopes(privacy.kept_seed_scopes)
    for module in rule_modules(privacy, "kept_seed_scopes"):
        monkeypatch.setattr(module, "kept_seed_scopes", lifted)


def test_which_scopes_a_seed_keeps_is_a_keyed_draw_of_its_id_and_scope(lineage):
    """Every id of more than STATED_SCOPES scopes keeps exactly that many (a pair given twice kept
    or dropped whole), one of fewer keeps all; the choice follows neither the rows' order nor the
    other ids beside it, and another secret chooses otherwise; a missing secret is refused."""
    privacy = lineage[1]["privacy"]
    rng = np.random.default_rng(5)
    # Ids 0 to 99 hold two scopes, the rest six; every tenth row is given twice.
    rows = [(f"id{i:03d}", f"s{j}") for i in range(300) for j in range(2 if i < 100 else 6)]
    ids, scopes = (np.array(column, dtype=object) for column in zip(*(rows + rows[::10])))
    kept = privacy.kept_seed_scopes(ids, scopes, SECRET)
    pairs = pd.DataFrame({"id": ids, "scope": scopes, "kept": kept})
    assert (pairs.groupby(["id", "scope"])["kept"].nunique() == 1).all()
    per_id = pairs.drop_duplicates(["id", "scope"]).groupby("id")["kept"].sum()
    scopes_of = pairs.drop_duplicates(["id", "scope"]).groupby("id")["scope"].count()
    assert (per_id == np.minimum(scopes_of, STATED_SCOPES)).all()
    order = rng.permutation(len(ids))
    assert np.array_equal(privacy.kept_seed_scopes(ids[order], scopes[order], SECRET), kept[order])
    alone = ids == "id200"
    assert np.array_equal(privacy.kept_seed_scopes(ids[alone], scopes[alone], SECRET), kept[alone])
    other = privacy.kept_seed_scopes(ids, scopes, bytes.fromhex("0dd5" * 16))
    assert 0.2 < np.mean(other[~kept]) < 0.6
    with pytest.raises(Exception, match="secret is missing"):
        privacy.kept_seed_scopes(ids, scopes, b"")


def _rows(fixture, upload, without=()) -> pd.DataFrame:
    """The publisher's rows (user_id, scope, matchable, the 0/1 label of `upload`, f0, f1), the
    users `without` left out."""
    rows = fixture.frame()
    rows = rows[~rows["user_id"].isin(set(without))].reset_index(drop=True)
    return rows.assign(matchable=1, **{LABEL: rows["user_id"].isin(set(upload)).astype(int)})


def _sqlite_mi(modules, rows, upload, key, folder):
    score_users, privacy = modules["score_users"], modules["privacy"]
    frames = {scope: part[["user_id", "matchable", LABEL, "f0", "f1"]].astype(
        {"matchable": "int8", LABEL: "int8", "f0": float, "f1": float}).reset_index(drop=True)
        for scope, part in rows.groupby("scope")}
    noise = privacy.FigureNoise(True, secret=SECRET)
    merged, _, _ = score_users.score_audience_type(frames, LABEL, score_users.ModelType.XGB,
                                                   score_users.ModelEvaluationConfig(), noise, True, key)
    return dict(zip(merged["user_id"], merged["score"]))


def _spark(modules, rows, upload, key, folder, evaluation=None):
    import pyarrow as pa
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    score_users, privacy = modules["score_users"], modules["privacy"]
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "training.parquet"
    ordered = rows.sort_values(["scope", "user_id"])
    pq.write_table(pa.table({"user_id": ordered["user_id"].to_numpy(dtype=object), "scope": ordered["scope"].to_numpy(dtype=object),
                             "matchable": ordered["matchable"].to_numpy(dtype=np.int32),
                             "f0": ordered["f0"].to_numpy(dtype=float), "f1": ordered["f1"].to_numpy(dtype=float)}), path)
    table = score_users.TrainingTable(ds.dataset(str(path), format="parquet"), {LABEL: list(upload)})
    noise = privacy.FigureNoise(True, secret=SECRET)
    scopes = sorted(rows["scope"].unique())
    merged, _, _ = score_users.score_audience_type(table, scopes, LABEL, ["f0", "f1"], score_users.ModelType.XGB,
                                                   evaluation or score_users.ModelEvaluationConfig(), noise, key)
    return dict(zip(merged["user_id"], merged["score"]))


def _lookalike_scopes(rows, folder) -> dict:
    """The entries of "scopes.json" of `rows`, one training file a scope written to `folder`."""
    columns = ["user_id", "matchable", LABEL, "f0", "f1"]
    info = {}
    for number, (scope, part) in enumerate(rows.groupby("scope")):
        name = f"training_data_scope_{number}.csv"
        part[columns].to_csv(folder / name, header=False, index=False)
        info[scope] = {"file": name, "columns": columns, "audience_type_columns": {AUDIENCE: LABEL},
                       "prematch_count": len(part)}
    return info


def _lookalike(modules, rows, upload, key, folder):
    score_users, privacy, noisy_counts = modules["score_users"], modules["privacy"], modules["noisy_counts"]
    info = _lookalike_scopes(rows, folder)
    noise = privacy.FigureNoise(True, scale=noisy_counts.NOISE_SCALE, secret=SECRET)
    fitted, data = score_users._train_models(info, [AUDIENCE], str(folder), noise, {AUDIENCE: key.hex()})
    scores = {}
    for scope in info:
        model = fitted[scope][AUDIENCE]
        if model is not None:
            frame = data[scope]
            scores.update(zip(frame["user_id"], privacy.ranking_scores(score_users._scores(model, frame))))
    return scores


def _scores(lineage, rows, upload, folder):
    """{user: score} of the lineage's models of `upload` over `rows` (the members' scores are of
    any scope; every other user is of one)."""
    name, modules = lineage
    key = modules["privacy"].upload_digest(upload, SECRET).key()
    folder.mkdir(parents=True, exist_ok=True)
    run = _sqlite_mi if name.startswith("sqlite_mi") else _spark if name.startswith("spark") else _lookalike
    return run(modules, rows, upload, key, folder)


def _moved_scopes(lineage, fixture, folder) -> list:
    """The scopes whose own users (the members aside) score otherwise for C plus a member than
    for the same upload over the data without the member."""
    member = fixture.members[0]
    upload = fixture.upload(member)
    present = _scores(lineage, _rows(fixture, upload), upload, folder / "present")
    absent = _scores(lineage, _rows(fixture, upload, without=[member]), upload, folder / "absent")
    rows = fixture.frame()
    rows = rows[~rows["user_id"].isin(fixture.members)]
    return [scope for scope, own in rows.groupby("scope")["user_id"]
            if any(present.get(u) != absent.get(u) for u in own)]


@pytest.mark.parametrize("bound", ["kept", "lifted"])
def test_a_seeds_row_trains_in_at_most_the_bounds_scopes(lineage, compared, bound, monkeypatch, tmp_path):
    """Past its SCOPES_PER_SEED scopes, a member's scope learns exactly as if the member were not
    in its data: the scope's gate, counts, model and scores are those of the data without it.
    With the bound lifted, the member's row moves more scopes than the bound holds."""
    privacy = lineage[1]["privacy"]
    if bound == "lifted":
        if lineage[0] not in LIFTED:
            pytest.skip("the same code path as an archive of LIFTED")
        _lift_bound(monkeypatch, privacy)
    moved = _moved_scopes(lineage, compared, tmp_path)
    print(f"{lineage[0]} bound {bound}: {len(moved)} of {len(compared.scopes)} scopes moved by the member")
    if bound == "kept":
        assert 1 <= len(moved) <= STATED_SCOPES, (lineage[0], moved)
    else:
        assert len(moved) > STATED_SCOPES, (lineage[0], moved)


@pytest.mark.skipif(not os.environ.get("PVL_MANY_SCOPES"), reason="the many-scopes uploads run with PVL_MANY_SCOPES=1")
@pytest.mark.parametrize("bound", ["kept", "lifted"])
def test_many_scopes_tell_a_member_no_better_than_one_bounded_seed(lineage, fixture, bound, monkeypatch, tmp_path):
    """C plus each target, every scope's half of coin 0 planted at one fewer than the support:
    the targets whose uploads rank that half first in FLAGGED_SCOPES scopes or more are members
    and ids of nobody alike, and so are their tipped scopes pooled, each a decision; with the
    bound lifted, every scope is one more decision and the pooled scopes tell the members apart.
    (The lookalike computes choose among three model kinds on noisy validation areas, which
    blurs the block's halves: lifting the bound there shows in the comparison with the data
    without the member, not in 20 targets.)"""
    if bound == "lifted":
        if lineage[0] == "lookalike_compute":
            pytest.skip("the computes' choice of model blurs the block at 20 targets")
        _lift_bound(monkeypatch, lineage[1]["privacy"])
    def scores_of(target):
        upload = fixture.upload(target)
        return _scores(lineage, _rows(fixture, upload), upload, tmp_path / str(target))

    members, nobody, tipped_members, tipped_nobody = fixtures.flagged(fixture, scores_of)
    p = fixtures.told_apart(members, nobody)
    print(f"{lineage[0]} bound {bound}: flagged members {members}/{fixtures.TARGETS}, ids of nobody "
          f"{nobody}/{fixtures.TARGETS}, p {p:.2g}; tipped scopes {tipped_members} against {tipped_nobody}, "
          f"pooled p {fixtures.pooled(tipped_members, tipped_nobody):.2g}")
    together = fixtures.pooled(tipped_members, tipped_nobody)
    if bound == "kept":
        assert p >= fixtures.TOLD_APART and together >= fixtures.TOLD_APART, (lineage[0], members, nobody, p, together)
    else:
        assert together < fixtures.TOLD_APART, (lineage[0], tipped_members, tipped_nobody, together)


# The held-out users' counts of each evaluated scope, as every lineage names them: the held-out
# seeds' count (keyed by the type), the users of the others' fold its figures judge (keyed by the
# publisher's data) and the type's seeds among them; they set whether the scope's quality is
# shown and the steps of its rates.
HELD_OUT_FIGURES = ("model_quality.test_set_positive_examples_size", "held_out.scope_users", "held_out.fold_seeds")


def _recorded_counts(monkeypatch, privacy) -> dict:
    """Every count the lineage's noise draws, recorded as {(figure, group's bytes): exact value}."""
    records = {}
    count = privacy.FigureNoise.count

    def recording(self, figure, group, value):
        key = group.key() if hasattr(group, "key") else repr(group).encode()
        records[(figure, bytes(key))] = 0 if value is None else int(value)
        return count(self, figure, group, value)

    monkeypatch.setattr(privacy.FigureNoise, "count", recording)
    return records


def _sqlite_mi_held_out(modules, rows, upload, key, folder, monkeypatch):
    """{scope: (held-out seed users, other held-out users)} of the scopes the scoring evaluates,
    and whether `user` is held out for `key`."""
    score_users, privacy = modules["score_users"], modules["privacy"]
    frames = {scope: part[["user_id", "matchable", LABEL, "f0", "f1"]].astype(
        {"matchable": "int8", LABEL: "int8", "f0": float, "f1": float}).reset_index(drop=True)
        for scope, part in rows.groupby("scope")}
    noise = privacy.FigureNoise(True, secret=SECRET)
    evaluation = score_users.ModelEvaluationConfig.from_json({"preScopeMerge": ["ROC_CURVE"]})
    # A context of its own: undone, it leaves the test's own patches (the rule lifted) in place.
    with pytest.MonkeyPatch.context() as patch:
        records = _recorded_counts(patch, privacy)
        score_users.score_audience_type(frames, LABEL, score_users.ModelType.XGB, evaluation, noise, True, key)
    return _held_out_counts(privacy, records, key, "scope", frames)


def _held_out_counts(privacy, records: dict, key: bytes, part: str, scopes) -> dict:
    """{scope: (held-out seed users, users of the others' fold judged, the type's seeds among
    them)} of the recorded counts whose group is the scope's (`RequestKey(key, part, scope)`, or
    the publisher's data's for the users of the others' fold)."""
    groups = {}
    for scope in scopes:
        for owner in (key, privacy.PUBLISHER_REQUEST):
            for named in {part, "scope"}:
                groups[privacy.RequestKey(owner, named, scope).key()] = scope
    counts = {}
    for (figure, group), value in records.items():
        if figure in HELD_OUT_FIGURES and group in groups:
            counts.setdefault(groups[group], [0] * len(HELD_OUT_FIGURES))[HELD_OUT_FIGURES.index(figure)] = value
    return {scope: tuple(values) for scope, values in counts.items()}


def _sqlite_mi_is_held_out(modules, user, key) -> bool:
    score_users = modules["score_users"]
    folds = score_users.fold_key(SECRET, key)
    return bool(score_users.held_out_users(pd.Series([user]), folds)[0])


# The publisher's data the lookalike computes' training data were prepared from, as "scopes.json"
# hands them on: the scoring's draws are keyed by them.
LOOKALIKE_DATA = {"publisher": "00" * 24}


def _lookalike_compute_held_out(modules, rows, upload, key, folder, monkeypatch):
    """The computes' scoring entry (`score_users.score_users`, over the training files and
    "scopes.json" as the preparation writes them), its pre-merge quality asked for."""
    score_users, privacy = modules["score_users"], modules["privacy"]
    training, output = folder / "training", folder / "scored"
    training.mkdir(parents=True)
    output.mkdir()
    info = _lookalike_scopes(rows, training)
    (training / score_users.SCOPES_FILE).write_text(json.dumps({
        "scopes": info, "total_num_users_across_scopes": int(rows["user_id"].nunique()),
        score_users.REQUESTS: {AUDIENCE: key.hex()}, score_users.publisher_data.SCOPES_KEY: LOOKALIKE_DATA}))
    monkeypatch.setenv(privacy.SECRET_VARIABLE, SECRET.hex())
    evaluation = score_users.ModelEvaluationConfig.with_stringified_types(["ROC_CURVE"])
    with pytest.MonkeyPatch.context() as patch:
        records = _recorded_counts(patch, privacy)
        score_users.score_users(str(output), str(training), evaluation)
    return _lookalike_held_out_counts(privacy, records, key, info)


def _lookalike_held_out_counts(privacy, records: dict, key: bytes, scopes) -> dict:
    """{scope: (held-out seed users, other held-out users)} of the computes' recorded counts: the
    others are the scope's users of the others' fold that its figures judge (a count of the
    publisher's data) less the type's seeds among them."""
    return {scope: (seeds, users - fold_seeds)
            for scope, (seeds, users, fold_seeds) in _held_out_counts(privacy, records, key, "held_out", scopes).items()}


def _lookalike_compute_is_held_out(modules, user, key) -> bool:
    """Whether the evaluation holds out `user` as a seed of the type of upload key `key`."""
    score_users, privacy = modules["score_users"], modules["privacy"]
    noise = score_users.scoring_noise(privacy.FigureNoise(True, secret=SECRET),
                                      {score_users.publisher_data.SCOPES_KEY: LOOKALIKE_DATA})
    return bool(score_users.models.held_out_users(pd.Series([user]), [True], noise.secret, key)[0])


def _spark_held_out(modules, rows, upload, key, folder, monkeypatch):
    """`_sqlite_mi_held_out` through the Spark scoring over its training table (`_spark`): the
    table's seeds are the users that `rows` label (the upload's, or another's drawn for `key`)."""
    score_users, privacy = modules["score_users"], modules["privacy"]
    seeds = list(pd.unique(rows.loc[rows[LABEL] == 1, "user_id"]))
    with pytest.MonkeyPatch.context() as recording:
        records = _recorded_counts(recording, privacy)
        _spark(modules, rows, seeds, key, folder,
               score_users.ModelEvaluationConfig.from_json({"preScopeMerge": ["ROC_CURVE"]}))
    return _held_out_counts(privacy, records, key, "scope", rows["scope"].unique())


def _spark_is_held_out(modules, user, key) -> bool:
    """Whether the Spark scoring holds out `user` as a seed of the type of request key `key`."""
    return bool(modules["score_users"].held_out([user], [True], SECRET, key)[0])


# Per lineage, (the held-out counts of each evaluated scope, whether a user is held out).
HELD_OUT_RUNS = {"sqlite_mi": (_sqlite_mi_held_out, _sqlite_mi_is_held_out),
                 "lookalike_compute": (_lookalike_compute_held_out, _lookalike_compute_is_held_out),
                 "spark": (_spark_held_out, _spark_is_held_out)}


def _held_out_run(name):
    return next((run for prefix, run in HELD_OUT_RUNS.items() if name.startswith(prefix)), None)


@pytest.mark.parametrize("game", ["absent", "label"])
@pytest.mark.parametrize("bound", ["kept", "lifted"])
def test_a_held_out_user_is_judged_in_at_most_the_bounds_scopes(lineage, compared, bound, game, monkeypatch,
                                                                  tmp_path):
    """A member held out by the evaluation, in every scope of the publisher's data, enters the
    held-out counts of at most SCOPES_PER_SEED of them: against the same upload over the data
    without the member ("absent"), and against the upload whose member is swapped for an id of
    nobody, drawn for the same key ("label": the member a seed, then one of the other users),
    every other scope evaluates the same held-out users of each class. With the rule lifted,
    the member's row moves every scope's counts."""
    name, modules = lineage
    run = _held_out_run(name)
    if run is None:
        pytest.skip("this lineage publishes no held-out figure per scope")
    if bound == "lifted" and name not in LIFTED:
        pytest.skip("the same code path as an archive of LIFTED")
    held_out_counts, is_held_out = run
    privacy = modules["privacy"]
    # The key of C plus the first member whom the evaluation holds out.
    member = next(m for m in compared.members
                  if is_held_out(modules, m, privacy.upload_digest(compared.upload(m), SECRET).key()))
    upload = compared.upload(member)
    key = privacy.upload_digest(upload, SECRET).key()
    if bound == "lifted":
        monkeypatch.setattr(privacy, "judged_past_bound", lambda ids, secret, per_user=None: {})
    other = _rows(compared, upload, without=[member]) if game == "absent" else _rows(compared, compared.upload(
        compared.non_members[0]))
    runs = [held_out_counts(modules, rows, upload, key, tmp_path / part, monkeypatch)
            for part, rows in (("with", _rows(compared, upload)), ("other", other))]
    moved = sorted(scope for scope in compared.scopes if runs[0].get(scope) != runs[1].get(scope))
    print(f"{name} {game} bound {bound}: the held-out counts of {len(moved)} of {len(compared.scopes)} scopes "
          f"moved by the member")
    if bound == "kept":
        assert 1 <= len(moved) <= STATED_SCOPES, (name, game, moved, runs)
    else:
        assert len(moved) == len(compared.scopes), (name, game, moved, runs)


@pytest.mark.parametrize("lineage", ["lookalike_compute"], indirect=True)
def test_the_computes_curves_read_the_held_out_users_their_counts_count(lineage, compared, monkeypatch, tmp_path):
    """Each scope's curve of the computes is of the held-out users its counts count, each class:
    a held-out member judged in no more than the bound's scopes is left out of the others'
    curves as well as their counts."""
    _, modules = lineage
    privacy, score_users = modules["privacy"], modules["score_users"]
    member = next(m for m in compared.members
                  if _lookalike_compute_is_held_out(modules, m, privacy.upload_digest(compared.upload(m), SECRET).key()))
    upload = compared.upload(member)
    # The labels of the held-out users each scope's figures are measured on, shown or hidden.
    curves, evaluate = [], score_users._evaluate
    monkeypatch.setattr(score_users, "_evaluate", lambda types, labels, *rest, **named: curves.append(
        np.asarray(labels)) or evaluate(types, labels, *rest, **named))
    counts = _lookalike_compute_held_out(modules, _rows(compared, upload), upload,
                                         privacy.upload_digest(upload, SECRET).key(), tmp_path, monkeypatch)
    # Each scope's evaluation, then the merge's.
    assert len(counts) == len(compared.scopes) and len(curves) == len(counts) + 1, (counts, len(curves))
    assert [(int((labels == 1).sum()), int((labels == 0).sum())) for labels in curves[:-1]] == list(counts.values())
