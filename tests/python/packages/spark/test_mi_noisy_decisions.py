"""Every decision of the Spark media insights package (v5 archive) that a count takes is taken on
its noisy value, called directly on groups whose exact count sits on the minimum: whether a
scope learns a model, a lookalike audience is offered, a retargeting or exclusion-targeting
list is handed out, a type's model quality is shown. Each fixture holds several audience types
on the minimum, each drawing its own noise, and runs under two secrets, so both outcomes occur
under each; each outcome agrees with what is published (a decision on the exact count would
take one outcome for all of them, and disagree with the published figure for some). The scope
training of v4 and v5 keeps a leaf of the planted threshold (`support/planted_keys.py`) by the
noisy count of its own bound's noise."""
import importlib
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import media_rooms
from media_rooms import PUBLISHER_DATA, hand_out, recorded_data
from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import planted_keys  # noqa: E402
from bounded_uploads import check_within_bound, types_of_rows  # noqa: E402
from side_by_side import side_by_side  # noqa: E402

V5 = ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"
# Every decision is judged under two secrets; each secret draws afresh for every type.
SECRETS = [SANDBOX_RESULT_HASH, "c0ffee00" * 8]
TYPES = 8
MINIMUM = 150
SCOPE_MINIMUM = 100


@pytest.fixture(scope="module")
def kx(tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
        patch.setenv("KX_ENABLE_DEBUG_MODE", "false")
        with imported_package(V5, tmp_path_factory.mktemp("kx_v5")) as package:
            yield package


def write_training(folder, frame, features, types, scopes):
    media_rooms.write_training(
        folder, frame, feature_columns=features, scopes=scopes, total_num_users_across_scopes=frame["user_id"].nunique(),
        audience_type_columns=[{"full_name": name, "one_hot_column": f"at_{number}", "number": number,
                                "upload": {"total": str(1000 + number), "members": 1000}}
                               for number, name in enumerate(types)])


# ---------------------------------------------------------------- the scope gate

# Half of the "web" users are seed users: some 250 of each kind are held out, far enough above the
# minimum of 150 that no draw hides the scope's quality.
WEB_USERS, APP_USERS, WEB_SEEDS = 2500, 600, 1250


@pytest.fixture(scope="module", params=SECRETS, ids=["secret0", "secret1"])
def gated(kx, tmp_path_factory, request):
    """Types whose "app" scope holds exactly 100 seed users (the minimum) and whose "web" scope
    holds plenty, scored as the score_users node does (the audience models) and as the
    evaluation node does (evaluation models only, the quality before and after the merge), and
    offered."""
    root = tmp_path_factory.mktemp("gate")
    rng = np.random.default_rng(31)
    frames = []
    for scope, users, seeds in (("web", range(WEB_USERS), WEB_SEEDS), ("app", range(WEB_USERS, WEB_USERS + APP_USERS),
                                                                       SCOPE_MINIMUM)):
        frame = pd.DataFrame({"user_id": [f"u{i:05d}" for i in users], "scope": scope, "matchable": 1})
        for number in range(TYPES):
            frame[f"at_{number}"] = 0
            frame.loc[rng.choice(len(frame), size=seeds, replace=False), f"at_{number}"] = 1
        frames.append(frame)
    frame = pd.concat(frames, ignore_index=True)
    seeds = frame[[f"at_{n}" for n in range(TYPES)]].to_numpy().sum(axis=1)
    frame["e0"] = rng.normal(size=len(frame)) + 0.3 * seeds
    frame["e1"] = rng.normal(size=len(frame))
    names = [f"t{n}" for n in range(TYPES)]
    write_training(root / "training", frame, ["e0", "e1"], names, ["app", "web"])
    evaluation = kx.ModelEvaluationConfig.from_json({"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]})
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("RESULT_HASH_HASH", request.param)
        for node, store, kind in (("scored", True, kx.ModelType.XGB), ("evaluated", False, kx.ModelType.LOGIT)):
            (root / node).mkdir()
            kx.score_users(output_dir=str(root / node), training_data_dir_path=str(root / "training"),
                           model_evaluation_config=evaluation if node == "evaluated" else None, model_types=[kind],
                           store_scored_users=store)
        kx.retrieve_model_quality_report(output_dir=str(root / "evaluated"), scored_users_dir=str(root / "evaluated"))
        (root / "available").mkdir()
        kx.compute_available_audiences(output_dir=str(root / "available"), ss=None,
                                       scored_users_dir=str(root / "scored"), enable_lookalike=True,
                                       hide_absolute_values_from_insights=False)
    return root, names


def test_a_scope_learns_a_model_by_its_noisy_seed_count(gated):
    """A scope of exactly 100 seed users learns a model for some types and not for others (each
    type draws its own noise for "lookalike.scope_seed"), and every node follows the same
    decision: the scored users (their share kept is the addressable audience), the offer, and
    the evaluation node's scopes in the quality report."""
    root, names = gated
    offers = {e["audience_type"]: e for e in json.loads(
        (root / "available" / "available_audiences.json").read_text())["available_audiences"]["lookalike"]}
    report = json.loads((root / "evaluated" / "model_quality.json").read_text())["reports_by_model"]
    quality = {r["audience_type"]: r["model_quality"] for r in report[0]["reports_by_audience"]}
    admitted = {}
    for name in names:
        # The audience keeps 30% of the users scored: those of "web" alone, or of both scopes.
        addressable = offers[name]["addressable_audience_size"]
        assert addressable in (int(0.3 * WEB_USERS), int(0.3 * (WEB_USERS + APP_USERS))), name
        admitted[name] = addressable > int(0.3 * WEB_USERS)
        scopes = [result["scope"] for result in quality[name]["pre_merge"]["roc_curve"]]
        assert scopes == (["app", "web"] if admitted[name] else ["web"]), name
        # The "app" scope's 20 held-out seed users are too few for its own figures.
        assert all((result["data"] is None) == (result["scope"] == "app") for result in
                   quality[name]["pre_merge"]["roc_curve"])
        # Its reaches follow: 30% of the users kept are addressable, 24 or 30 reaches.
        assert offers[name]["filtered_audiences"][-1]["reach"] == (30 if admitted[name] else 24)
    assert set(admitted.values()) == {True, False}, admitted


# ---------------------------------------------------------------- the lookalike offer

def scored_seeds(folder, seeds):
    """A scoring output of one XGB entry per seed size, as score_users leaves it (a third of a
    population of 10,000 addressable)."""
    folder.mkdir()
    entries = []
    for number, size in enumerate(seeds):
        (folder / f"seed_{number}.csv").write_text("".join(f"s{number}_{i}\n" for i in range(size)))
        pd.DataFrame([(f"u{i}", 1 - i / 10_000, 0) for i in range(3_333 + size)]).to_csv(
            folder / f"scored_{number}.csv", header=False, index=False)
        entries.append({"audience_type": f"t{number}", "model_name": "XGB", "path": f"scored_{number}.csv",
                        "seed_users_path": f"seed_{number}.csv", "test_set_path": None, "model_quality": None,
                        "num_users": 3_333 + size, "num_audience_users_in_overlap": size,
                        "num_scored_users": 10_000, "num_top_users": 3_333,
                        "publisher_population_size": 10_000, "upload": {"total": str(number), "members": size}})
    (folder / "scored_users.json").write_text(json.dumps({"scored_users": entries, "publisher_data": PUBLISHER_DATA}))


@pytest.mark.parametrize("secret", SECRETS, ids=["secret0", "secret1"])
def test_a_lookalike_audience_is_offered_and_listed_by_its_noisy_seed_size(kx, tmp_path, monkeypatch, secret):
    """Seeds of exactly 150 users: a type is offered, with its seed's published size at or above
    150, or not offered at all, and its list is created only when offered."""
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    scored_seeds(tmp_path / "scored", [MINIMUM] * TYPES)
    (tmp_path / "available").mkdir()
    kx.compute_available_audiences(output_dir=str(tmp_path / "available"), ss=None,
                                   scored_users_dir=str(tmp_path / "scored"), enable_lookalike=True,
                                   hide_absolute_values_from_insights=False)
    offered = {e["audience_type"]: e["seed_audience_size"] for e in json.loads(
        (tmp_path / "available" / "available_audiences.json").read_text())["available_audiences"]["lookalike"]}
    assert all(size >= MINIMUM for size in offered.values()), offered
    assert 0 < len(offered) < TYPES, offered
    for number in range(TYPES):
        name = f"t{number}"
        activated = tmp_path / f"activated_{number}.json"
        activated.write_text(json.dumps({"activated_audiences": [
            {"audience_type": name, "activation_type": "lookalike", "reach": 5, "exclude_seed_audience": False}]}))
        out = tmp_path / f"lists_{number}"
        out.mkdir()
        create = lambda: kx.create_activated_audiences(output_dir=str(out), scored_users_dir=str(tmp_path / "scored"),  # noqa: E731
                                                       activated_audiences_path=str(activated), enabled=["lookalike"])
        if name in offered:
            create()
            assert (out / "users_0.csv").exists()
        else:
            with pytest.raises(kx.MediaDcrError, match="No set of scored users exists"):
                create()
            assert not list(out.iterdir())


# ---------------------------------------------------------------- retargeting and exclusion lists

N_USERS = 400
# Two retargeting and two exclusion-targeting types an upload, each user in exactly two of them.
UPLOADS = TYPES // 2


def _parquet(spark, rows, schema, path):
    spark.createDataFrame(rows, schema).write.mode("overwrite").parquet(str(path))
    return str(path)


def bounded_list_uploads(rng):
    """The (matching id, type) rows of each upload: types "r" of exactly 150 of the 400 users
    and types "e" of 250, two of each an upload. The upload's 800 places (r, e, e, r, in turn)
    are laid twice over a shuffle of the users, so every user counts in exactly two of its
    upload's types (the bound a publisher user counts in), never twice in one type, and no two
    types hold the same users."""
    uploads = []
    for number in range(UPLOADS):
        order = rng.permutation(N_USERS)
        first, second = 2 * number, 2 * number + 1
        names = [(f"r{first}", MINIMUM), (f"e{first}", N_USERS - MINIMUM), (f"e{second}", N_USERS - MINIMUM),
                 (f"r{second}", MINIMUM)]
        rows, place = [], 0
        for name, size in names:
            rows += [(f"m{order[(place + k) % N_USERS]:03d}", name) for k in range(size)]
            place += size
        uploads.append(rows)
    return uploads


def _published_lists(kx, spark, folder, matching, rows):
    """One upload's overlap and offer of retargeting and exclusion-targeting lists: the overlap's
    path and {kind: {type: published size}}."""
    folder.mkdir()
    uploaded = folder / "audiences.parquet"
    pd.DataFrame(rows, columns=["matching_id", "audience_type"]).to_parquet(uploaded, index=False)
    for sub in ("overlap", "temp", "available"):
        (folder / sub).mkdir()
    kx.overlap_basic(matching_path=matching, audiences_path=str(uploaded), output_dir=str(folder / "overlap"),
                     temp_dir=str(folder / "temp"), ss=spark, min_overlap_size_in_statistics=MINIMUM)
    overlap = str(folder / "overlap" / "overlap.parquet")
    kx.compute_available_audiences(output_dir=str(folder / "available"), ss=spark, overlap_path=overlap,
                                   matching_path=matching, enable_retargeting=True, enable_exclusion_targeting=True)
    available = json.loads((folder / "available" / "available_audiences.json").read_text())["available_audiences"]
    return overlap, {kind: {e["audience_type"]: e["size"] for e in available[kind]}
                     for kind in ("retarget", "exclusion_targeting")}


@pytest.mark.parametrize("secret", SECRETS, ids=["secret0", "secret1"])
def test_lists_are_handed_out_by_their_noisy_size(kx, spark, tmp_path, monkeypatch, secret):
    """Types "r" of exactly 150 matched users and types "e" of 250 (so exactly 150 matchable users
    outside them), among 400, two of each kind an upload so that every publisher user counts in
    the two types of an upload it may (`bounded_list_uploads`), each upload's lists read from
    its own run: a retargeting list is handed out exactly where the type's overlap is published
    at or above 150, an exclusion-targeting list exactly where its published size is; both
    outcomes occur for both kinds."""
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    uploads = bounded_list_uploads(np.random.default_rng(17))
    check_within_bound([sorted({t for _, t in rows}) for rows in uploads],
                       types_of_rows(row for rows in uploads for row in rows))
    matching = _parquet(spark, [(f"p{i:03d}", f"m{i:03d}") for i in range(N_USERS)],
                        "user_id string, matching_id string", tmp_path / "matching.parquet")
    # Each upload's runs read and write folders of their own: two uploads at once.
    runs = side_by_side([lambda number=number, rows=rows: _published_lists(
        kx, spark, tmp_path / f"upload{number}", matching, rows) for number, rows in enumerate(uploads)])
    overlaps, published = {}, {"retarget": {}, "exclusion_targeting": {}}
    for rows, (overlap, sizes) in zip(uploads, runs):
        overlaps.update({t: overlap for _, t in rows})
        for kind in published:
            published[kind].update(sizes[kind])
    (tmp_path / "lists").mkdir()
    for kind, prefix in (("retarget", "r"), ("exclusion_targeting", "e")):
        sizes = {f"{prefix}{number}": published[kind].get(f"{prefix}{number}", 0) for number in range(TYPES)}
        assert all(size == 0 or size >= MINIMUM for size in sizes.values()), sizes
        # One list of each outcome is asked for: one whose published size reaches the minimum,
        # one whose does not (its exact size is the minimum all the same).
        for shown in (True, False):
            candidates = [name for name, size in sizes.items() if (size >= MINIMUM) == shown]
            assert candidates, (kind, shown, sizes)
            name, out = candidates[0], tmp_path / "lists" / f"{candidates[0]}.csv"
            if shown:
                # The type's 150 users, or the 150 outside it.
                assert hand_out(kind, name, out, overlaps[name], matching, spark) == MINIMUM
            else:
                with pytest.raises(kx.MediaDcrError):
                    hand_out(kind, name, out, overlaps[name], matching, spark)
            assert out.exists() == shown, (kind, name, sizes[name])


# ---------------------------------------------------------------- the model quality shown

@pytest.mark.parametrize("secret", SECRETS, ids=["secret0", "secret1"])
def test_model_quality_is_shown_by_the_noisy_held_out_counts(kx, tmp_path, monkeypatch, secret):
    """Types of 750 seed users among 3,750: about 150 of each seed are held out, a few more or
    fewer by type. A type's quality is shown, with its published counts of held-out users at or
    above 150, or withheld whole; both occur, and for some type the decision is not the one the
    exact held-out counts would take."""
    rng = np.random.default_rng(24)
    n, types = 3750, 2 * TYPES
    frame = pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "scope": "NO_SCOPE", "matchable": 1})
    for number in range(types):
        frame[f"at_{number}"] = 0
        frame.loc[rng.choice(n, size=5 * MINIMUM, replace=False), f"at_{number}"] = 1
    frame["e0"] = rng.normal(size=n) + 0.5 * frame[[f"at_{k}" for k in range(types)]].to_numpy().sum(axis=1)
    frame["e1"] = rng.normal(size=n)
    write_training(tmp_path / "training", frame, ["e0", "e1"], [f"t{k}" for k in range(types)], ["NO_SCOPE"])
    (tmp_path / "scored").mkdir()
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    evaluation = kx.ModelEvaluationConfig.from_json({"preScopeMerge": [], "postScopeMerge": ["ROC_CURVE"]})
    kx.score_users(output_dir=str(tmp_path / "scored"), training_data_dir_path=str(tmp_path / "training"),
                   model_evaluation_config=evaluation, model_types=[kx.ModelType.LOGIT], store_scored_users=False)
    entries = json.loads((tmp_path / "scored" / "scored_users.json").read_text())["scored_users"]
    scoring = importlib.import_module("kx_media_dcr.score_users")
    overlap = importlib.import_module("kx_media_dcr.overlap")
    decisions, offsets = [], []
    for number, entry in enumerate(entries):
        quality = entry["model_quality"]
        key = overlap.type_key(overlap.upload_from_entry(entry["upload"]), entry["audience_type"])
        bound = kx.privacy.bind_data(bytes.fromhex(secret), recorded_data(kx))
        held = scoring.held_out(frame["user_id"], frame[f"at_{number}"].to_numpy() == 1, bound, key)
        positives = int(frame.loc[held, f"at_{number}"].sum())
        decisions.append((bool(quality), positives >= MINIMUM))
        if quality:
            data = quality["post_merge"]["roc_curve"]["data"]
            assert data["test_set_positive_examples_size"] >= MINIMUM and data["test_set_size"] >= 2 * MINIMUM
            # The counts carry noise: never the exact held-out counts all along, and Laplace draws
            # of scale 10 (one beyond 100 comes once in some 22,000; there are up to 64 here).
            offsets += [data["test_set_positive_examples_size"] - positives, data["test_set_size"] - int(held.sum())]
    assert {shown for shown, _ in decisions} == {True, False}, decisions
    assert any(shown != exact for shown, exact in decisions), decisions
    assert any(offsets) and all(abs(offset) < 100 for offset in offsets), offsets


@pytest.mark.parametrize("archive", ["kx_media_dcr_v4.tar.gz", "kx_media_dcr_v5.tar.gz"])
def test_the_scope_training_keeps_the_planted_seeds_leaf_by_its_own_noisy_count(archive, tmp_path):
    """The planted threshold (`support/planted_keys.py`) through the scope's training
    (`train_scope`), which draws its bound's noise itself from the secret and the type's request
    key: the tenth seed's leaf is kept under some keys and set under others."""
    import pyarrow as pa
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    upload = planted_keys.planted_upload()
    frame = pd.DataFrame({"user_id": upload.ids, "scope": "app", "matchable": 1, "e0": upload.x[:, 0],
                          "e1": upload.x[:, 1]})
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), tmp_path / "training.parquet")
    labels = pd.DataFrame({"user_id": upload.ids[upload.y == 1], "label": 0})
    with imported_package(ARCHIVES / "media_insights" / archive, tmp_path / "package"):
        scoring = importlib.import_module("kx_media_dcr.score_users")

        def halves(secret: bytes, request: bytes):
            table = scoring.TrainingTable.of_frame(ds.dataset(str(tmp_path / "training.parquet"), format="parquet"),
                                                   labels)
            draws = scoring.TrainingDraws(secret, request, scoring.ModelType.XGB)
            model, _, _ = scoring.train_scope(table, "app", "at_0", ["e0", "e1"], scoring.ModelType.XGB, draws, False)
            return model.score(planted_keys.HALVES)

        planted_keys.assert_kept_by_the_draw(archive, halves)
