"""Membership of one person, attacked as a careful advertiser would through the AB media
package: one upload holds a carrier audience C (the ids of 1,300 publisher users) and a copy of
C under another name, and further uploads, two audience types each (an id counts in at most two
types of one upload), hold C plus one target id each; half of the
targets are publisher users (members) of every kind a publisher holds (with embeddings and
segments, without embeddings, without segment rows, with neither nor demographics, and users with
two matching ids uploaded by their second), half ids nobody holds (non-members); the carrier
holds users of each kind too. Every request the advertiser may send is answered for C and for
each C+t from the committed archive: the overlap statistics, the insights, the size estimate of
the audience's user list, the lookalike statistics and the size estimate of the lookalike list
of the audience as seed, the model quality of every audience type and, as the download setting
would hand it out, the lookalike list itself.

Nothing published may tell members from non-members: neither "the same as C's" nor "off by
exactly one" separates them in any field (under each of two secrets), and the change of each
figure between C and C+t is distributed alike for both kinds (over both secrets; see
tests/python/support/membership.py), among them the gap between the audience size that a type's
insights rows imply and its published overlap, which a target the insights do not count (one
without embeddings) would shift by one. The copy of C publishes C's very figures: an exact re-upload
trains and measures the same models. No noise draw serves two different counts. The pipeline
runs once per secret, and every assertion reads its results.

A second publisher, of the tied-block fixture (most users tie at one score, the block split by a
segment that only a member's row tells apart, the reaches past a fifth cut inside it), answers
the same requests for C plus a member and C plus an id of nobody (uploaded alike), and the rule-based audiences
on each type's lookalike filtered to each segment (their size estimates and lists), judged
alike, and data labs v13 and v15 rank it as the AB package does."""
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

from ab_modules import ab_archive, secret_set  # noqa: E402
from bounded_uploads import check_within_bound, split_uploads, types_of_rows  # noqa: E402
from insights_attack import audience_bounds, audience_rows  # noqa: E402
from membership import (assert_every_judgement, assert_membership_hidden, assert_no_equality_oracle,  # noqa: E402
                        assert_no_outlier_oracle, figure_changes, list_change, membership_p_values)
from sandbox import ARCHIVES, imported_package  # noqa: E402
from others_draws import assert_held_out_drawn_once, assert_others_drawn_once  # noqa: E402
from side_by_side import SharedDrawLog, side_by_side  # noqa: E402
from tied_block import tied_block  # noqa: E402

N_USERS = 3000
CARRIER = 1300
# Targets of each kind per secret: the two secrets measure other targets, twenty of each kind
# in all for the two-sample tests, ten of each under one secret for the equality tests.
TARGETS = 10
# The publisher users that are not plain (embeddings in scope "all", segment and demographic
# rows, one matching id), by their share of all users: without embeddings (so not relevant: the
# room's relevant users are the matchable users with embeddings), without segment rows, known to
# the matching alone, and with a second matching id. Among the plain users some have their
# embeddings in no scope (a null one) or in two. The members among the targets of one secret are
# of every kind alike, the plain ones included.
USER_KINDS = {"no_embedding": 0.06, "no_segment": 0.08, "matching_only": 0.03, "second_id": 0.08}
MEMBER_KINDS = ("plain", *USER_KINDS)
SECRETS = ("5eed0003" + "ab" * 28, "5eed0002" + "cd" * 28)
MODEL_TYPES = ("XGB", "LOGIT", "KNN")
REACH = 15
# The figures whose change from C to C+t is compared: the model quality of each model type, the
# noisy counts, and the lookalike statistics at a few reaches (not every point of a curve, so
# that the correction over the figures stays meaningful).
QUALITY = [f"model_quality.{m}.roc_curve.{f}" for m in MODEL_TYPES
           for f in ("auc", "test_set_size", "test_set_positive_examples_size")]
FIGURES = QUALITY + [
    "overlap_statistics.overlap_size", "insights.implied_audience_gap", "estimate.audience_size",
    "lookalike_estimate.audience_size",
    "lookalike_statistics.auc", "lookalike_statistics.number_of_test_seed_users"] + [
    f"lookalike_statistics.reach_{r}.{f}" for r in (1, 5, 10, 20, 30) for f in ("precision", "recall")]
LIST_CHANGE = "lookalike_list.change"


def user(i: int) -> str:
    return f"u{i:04d}"


def _kinds(rng) -> np.ndarray:
    names = ["plain", *USER_KINDS]
    return np.array(names)[rng.choice(len(names), N_USERS, p=[1 - sum(USER_KINDS.values()), *USER_KINDS.values()])]


def _uploaded(i: int, kind: str, both: bool = False) -> list:
    """The ids an upload holds for publisher user i: a user with two matching ids by its second
    (or by both)."""
    if kind != "second_id":
        return [f"m{i:04d}"]
    return [f"m{i:04d}", f"k{i:04d}"] if both else [f"k{i:04d}"]


@pytest.fixture(scope="module")
def publisher(kx, spark, tmp_path_factory):
    """N_USERS users with a latent taste z: an embedding value that blurs z and one of noise, one
    of six interests (the higher z, the higher the interest) and a demographic group, each where
    the user's kind holds it (see USER_KINDS). The carrier holds CARRIER users drawn with a chance
    rising with z, so its lookalike is learnable but far from perfect; users with two ids are in
    it by their second id or by both. Targets: for each secret, TARGETS publisher users outside
    the carrier (as many of each kind, by their second id where they have one) and TARGETS ids
    that match nobody; the audience type "t_<id>" is C and the target. The upload written holds
    every type; the suite sends its types in uploads within the bound (`_bounded_results`). The
    relevant users are those the room computes."""
    folder = tmp_path_factory.mktemp("ab_membership")
    rng = np.random.default_rng(51)
    z = rng.normal(size=N_USERS)
    ids = [user(i) for i in range(N_USERS)]
    interests = np.clip(np.round(z + rng.normal(0, 1.0, N_USERS) + 2.5), 0, 5).astype(int)
    chance = 1 / (1 + np.exp(-1.5 * z))
    carrier_users = np.sort(rng.choice(N_USERS, CARRIER, replace=False, p=chance / chance.sum()))
    kinds = _kinds(np.random.default_rng(53))
    carrier = [m for k, i in enumerate(carrier_users) for m in _uploaded(i, kinds[i], both=k % 2 == 1)]
    outside = np.setdiff1d(np.arange(N_USERS), carrier_users)
    per_kind = TARGETS // len(MEMBER_KINDS)
    chosen = {kind: rng.choice(outside[kinds[outside] == kind], per_kind * len(SECRETS), replace=False)
              for kind in MEMBER_KINDS}
    member_kind = {}
    targets = {}
    for k, secret in enumerate(SECRETS):
        members = [(i, kind) for kind in MEMBER_KINDS for i in chosen[kind][k * per_kind:(k + 1) * per_kind]]
        for i, kind in members:
            member_kind[_uploaded(i, kind)[0]] = kind
        targets[secret] = {"member": [_uploaded(i, kind)[0] for i, kind in members],
                           "non_member": [f"x{k}{j:02d}" for j in range(TARGETS)]}
    upload = [(m, t) for t in ("c", "c_copy") for m in carrier]
    for by_kind in targets.values():
        for target in by_kind["member"] + by_kind["non_member"]:
            upload += [(m, f"t_{target}") for m in carrier + [target]]
    embedded = np.flatnonzero(~np.isin(kinds, ["no_embedding", "matching_only"]))
    segmented = np.flatnonzero(~np.isin(kinds, ["no_segment", "matching_only"]))
    described = np.flatnonzero(kinds != "matching_only")
    e0, e1 = z + rng.normal(0, 1.0, N_USERS), rng.normal(size=N_USERS)
    # Every seventh user with embeddings has them in no scope, every eleventh in a second scope too.
    scopes = [(i, None if n % 7 == 3 else "all") for n, i in enumerate(embedded)] + [
        (i, "other") for n, i in enumerate(embedded) if n % 11 == 5]
    second = np.flatnonzero(kinds == "second_id")
    frames = {
        "matching": pd.DataFrame({"user_id": ids + [user(i) for i in second],
                                  "matching_id": [f"m{i:04d}" for i in range(N_USERS)]
                                  + [f"k{i:04d}" for i in second]}),
        "audiences": pd.DataFrame(upload, columns=["matching_id", "audience_type"]),
        "segments": pd.DataFrame({"user_id": [user(i) for i in segmented],
                                  "segment": [f"i{interests[i]}" for i in segmented]}),
        "demographics": pd.DataFrame({"user_id": [user(i) for i in described],
                                      "age": [("18-24", "25-34", "35-44")[i % 3] for i in described],
                                      "gender": ["f" if i % 2 else "m" for i in described]}),
        "embeddings": pd.DataFrame({"user_id": [user(i) for i, _ in scopes], "scope": [s for _, s in scopes],
                                    "e0": [e0[i] + (0.5 if s == "other" else 0.0) for i, s in scopes],
                                    "e1": [e1[i] for i, _ in scopes]}),
    }
    return {"paths": _published_files(kx, spark, folder, frames), "frames": frames, "folder": folder,
            "targets": targets, "member_kind": member_kind, "carrier_users": [user(i) for i in carrier_users]}


def _published_files(kx, spark, folder, frames):
    """The paths of the publisher's datasets and of the advertiser's upload written from
    `frames`, with the relevant users the room computes from them."""
    paths = {}
    for name, frame in frames.items():
        paths[name] = str(folder / f"{name}.parquet")
        frame.to_parquet(paths[name], index=False)
    relevant = folder / "relevant"
    relevant.mkdir()
    kx.compute_relevant_users(temp_dir=str(folder / "scratch"), output_dir=str(relevant),
                              matching_path=paths["matching"], ss=spark, segments_path=paths["segments"],
                              embeddings_path=paths["embeddings"])
    paths["relevant_users"] = str(relevant / "relevant_users.parquet")
    return paths


def _training_table(kx, spark, paths, folder):
    """The training table the room prepares from the publisher's datasets."""
    training = folder / "training"
    training.mkdir()
    kx.prepare_training_data(temp_dir=str(folder / "scratch"), output_dir=str(training), ss=spark,
                             relevant_users_path=paths["relevant_users"], segments_file=paths["segments"],
                             matching_file=paths["matching"], embeddings_file=paths["embeddings"],
                             demographics_file=paths["demographics"], overlap_dir=str(training))
    return training


@pytest.fixture(scope="module")
def kx(tmp_path_factory):
    """The newest package revision, imported from its committed archive."""
    with imported_package(ab_archive("v7"), tmp_path_factory.mktemp("ab_membership_package")) as package:
        yield package


@pytest.fixture(scope="module")
def draws(kx):
    """Every noise draw the package makes while the suite runs it."""
    log = SharedDrawLog()
    log.patch(kx.privacy)
    return log


def _requests(kx, audience_type):
    """(the request of the audience's list, the request of its lookalike's list), as the module
    writes them: a lookalike request does not carry its seed."""
    seed = {"kind": "advertiser", "id": audience_type, "audience_type": audience_type}
    lal = {"kind": "lookalike", "id": "lal", "source_ref": audience_type, "reach": REACH, "exclude_seed_audience": True}
    return (kx.audience.requested_audience_from_json({"target_ref": audience_type, "audiences": [seed]}),
            kx.audience.requested_audience_from_json({"target_ref": "lal", "audiences": [lal]}))


def _attempt(call):
    """The result of a request, or its refusal's text: a refusal is a published field too."""
    try:
        return call()
    except Exception as error:  # noqa: BLE001
        safe = getattr(error, "safe_str", None)
        return {"error": safe() if safe else repr(error)}


def _write_list(kx, folder, requested, users, type_keys, data, seed_key=None, domain=None):
    """The files the list node writes for a list of `users` (the users, their number with the
    target's id, the key of the request over the publisher's `domain` of its filters' values and
    of the publisher's data its size is drawn from), by the package's own key, data and gate;
    {"error": ...} where the node refuses the list. `test_the_lists_are_those_the_list_node_writes`
    and `test_the_segment_lists_of_a_tied_block_are_those_the_list_node_writes` check them
    against the node for C."""
    key = kx.request_keys.list_request_key(requested, type_keys, seed_key, domain=domain)
    if not kx.activation.list_allowed(kx.privacy.FigureNoise(data=data), key, len(users)):
        return {"error": kx.activation.LIST_TOO_SMALL}
    folder.mkdir(parents=True)
    pd.DataFrame({"user_id": sorted(users)}).to_parquet(folder / "users.parquet", index=False)
    (folder / "users.metadata.json").write_text(json.dumps({"target_ref": requested.target_ref,
                                                            "audience_size": len(users)}))
    kx.request_keys.write_key(str(folder / "users.request.json"), key, data)
    return None


def _lookalike_users(kx, scored_dir, reach=REACH):
    """The `reach` percent best scored users beyond the seed, in the scoring's ranking (ties in
    its keyed order, drawn for the seed's request), as the list node takes them."""
    scored = pd.read_parquet(scored_dir / "scored_users.parquet")
    recorded = str(scored_dir / "scored_seed.json")
    noise = kx.publisher_data.bound(kx.privacy.FigureNoise(), kx.publisher_data.read_recorded(recorded))
    order = kx.segmentation.scored_ranking(scored["score"].to_numpy(), scored["user_id"].to_numpy(), noise,
                                           kx.request_keys.read_key(recorded))
    candidates = scored.iloc[order]
    candidates = candidates[~candidates["is_seed"]]
    return candidates["user_id"].head(int(np.ceil(len(candidates) * reach / 100))).tolist()


def _estimate(kx, requested, list_dir):
    return _attempt(lambda: kx.estimate_audience_size(
        requested_audience=requested, audience_user_list_metadata_path=str(list_dir / "users.metadata.json"),
        audiences_json_path=str(list_dir / "none.json"), output_dir=str(list_dir), require_is_published=False,
        hide_absolute_values=False))


def _per_type_requests(kx, overlap, type_keys, data, training, folder, audience_type):
    """The requests of one audience type as seed: its list's size estimate, its lookalike's
    scoring and statistics, its lookalike list's size estimate; and the lookalike's users. The
    lists read the publisher's data `data`."""
    requested, lal = _requests(kx, audience_type)
    seed_dir, scored_dir, lal_dir = folder / "list", folder / "scored", folder / "lal"
    refused = _write_list(kx, seed_dir, requested, overlap.get(audience_type, []), type_keys, data)
    if refused:
        return {"user_list": refused}, None
    fields = {"estimate": _estimate(kx, requested, seed_dir)}
    scored_dir.mkdir()
    scored = _attempt(lambda: kx.score_users(output_dir=str(scored_dir), ss=None,
                                             seed_audience_path=str(seed_dir / "users.parquet"),
                                             training_data_dir_path=str(training)))
    if isinstance(scored, dict):
        fields["scoring"] = scored
        return fields, None
    fields["lookalike_statistics"] = _attempt(lambda: kx.get_lookalike_audience_statistics(
        scored_users_dir=str(scored_dir), output_dir=str(scored_dir)))
    users = _lookalike_users(kx, scored_dir)
    refused = _write_list(kx, lal_dir, lal, users, type_keys, kx.activation.with_scores(data, str(scored_dir), True),
                          kx.request_keys.read_key(str(scored_dir / "scored_seed.json")))
    if refused:
        fields["lookalike_list"] = refused
        return fields, None
    fields["lookalike_estimate"] = _estimate(kx, lal, lal_dir)
    return fields, users


def _quality_fields(report, audience_type):
    fields = {}
    for model_type, by_type in report.items():
        quality = by_type.get(audience_type)
        if quality is None:
            fields[f"model_quality.{model_type}"] = None
            continue
        for evaluation, entry in quality.items():
            for key, value in entry["data"].items():
                fields[f"model_quality.{model_type}.{evaluation}.{key}"] = value
    return fields


def implied_audience_sizes(insights: dict) -> dict:
    """Per audience type, the audience size that its insights rows imply, as an attacker reads
    it: a row shows the matched users of a group to the nearest ten and their share of the
    type's audience to three decimals, so each row bounds the audience; the middle of what every
    row of the type allows, or None for a type without rows."""
    implied = {}
    for audience in insights["audiences"]:
        bounds = audience_bounds(audience_rows(audience), count_step=10)
        implied[audience["audience_type"]] = None if bounds is None or bounds[1] == float("inf") \
            else (bounds[0] + bounds[1]) / 2
    return implied


def _fields_of(results, audience_type):
    """Every published field of one audience type, by request and path, and the gap between the
    audience size its insights imply and its published overlap."""
    fields = {}
    for entry in results["overlap_statistics"]["overlap_statistics"]:
        if entry["audience_type"] == audience_type:
            fields.update({f"overlap_statistics.{k}": v for k, v in entry.items() if k != "audience_type"})
    for audience in results["insights"]["audiences"]:
        if audience["audience_type"] == audience_type:
            for aggregation in audience["aggregations"]:
                fields["insights." + "-".join(c["column"] for c in aggregation["aggregation"])] = aggregation["rows"]
    implied = implied_audience_sizes(results["insights"]).get(audience_type)
    overlap = fields.get("overlap_statistics.overlap_size")
    fields["insights.implied_audience_gap"] = None if implied is None or overlap is None else implied - overlap
    fields.update(_quality_fields(results["model_quality"], audience_type))
    for request, result in results["per_type"][audience_type].items():
        if "error" in result:
            fields[f"{request}.error"] = result["error"]
            continue
        for key, value in result.items():
            if key == "reach_statistics":
                fields.update({f"{request}.reach_{row['reach']}.{name}": row[name]
                               for row in value for name in ("audience_size", "precision", "recall")})
            elif key != "target_ref":
                fields[f"{request}.{key}"] = value
    if results["lookalike_lists"][audience_type] is not None:
        fields["lookalike_list.users"] = results["lookalike_lists"][audience_type]
    return fields


def evaluation(kx, overlap_dir, training, out, model_types=MODEL_TYPES):
    """The model quality of every audience type of the upload, as the evaluation node gives it."""
    out.mkdir()
    return kx.score_users_for_model_evaluation(
        output_dir=str(out), ss=None, overlap_dir=str(overlap_dir), training_data_dir_path=str(training),
        model_types=list(model_types),
        model_evaluation_config=kx.ModelEvaluationConfig(post_scope_merge=[kx.ModelEvaluationRocCurve()]))


def _insights(kx, spark, paths, folder, overlap_dir, results):
    """The insights of every type of the upload, as the insights node writes them."""
    (folder / "insights").mkdir()
    kx.compute_data_insights(output_dir=str(folder / "insights"), ss=spark, segments_path=paths["segments"],
                             relevant_users_path=paths["relevant_users"],
                             overlap_path=str(overlap_dir / "overlap.parquet"),
                             demographics_path=paths["demographics"], round_floats_to=3)
    results["insights"] = json.loads((folder / "insights" / "segments.json").read_text())


def _upload_results(kx, spark, paths, training, folder, audiences_path, types, insights=True, types_folder=None):
    """Every request of one upload as its room answers it, under the secret set: the overlap
    statistics, the insights (unless `insights` is false) and the model quality of every type,
    and the requests of each of `types` as seed (see `_per_type_requests`), each in the folder
    of its name in `types_folder` (`folder` where not given)."""
    types_folder = folder if types_folder is None else types_folder
    overlap_dir = folder / "overlap"
    overlap_dir.mkdir(parents=True)
    kx.overlap_basic(audiences_path=audiences_path, matching_path=paths["matching"], output_dir=str(overlap_dir),
                     temp_dir=str(folder / "scratch"), add_noise=True, ss=spark)
    results = {"overlap_dir": overlap_dir, "overlap_statistics": kx.overlap_statistics(
        output_dir=str(folder), overlap_dir=str(overlap_dir), hide_absolute_values_from_insights=False)}
    results["insights"] = {"audiences": []}
    if insights:
        _insights(kx, spark, paths, folder, overlap_dir, results)
    results["model_quality"] = evaluation(kx, overlap_dir, training, folder / "evaluation")
    matched = pd.read_parquet(overlap_dir / "overlap.parquet").groupby("audience_type")["user_id"]
    overlap = {t: sorted(set(users)) for t, users in matched}
    type_keys = kx.request_keys.recorded_type_keys(str(overlap_dir))
    # The publisher's data every list reads, digested once as the list node digests it.
    data = kx.request_keys.audience_data(spark, str(overlap_dir / "overlap.parquet"), paths["relevant_users"],
                                         paths["segments"], paths["demographics"])
    results.update(type_keys=type_keys, data=data, overlap=overlap)
    results["per_type"], results["lookalike_lists"] = {}, {}
    for audience_type in types:
        results["per_type"][audience_type], results["lookalike_lists"][audience_type] = _per_type_requests(
            kx, overlap, type_keys, data, training, types_folder / audience_type, audience_type)
    return results


def _bounded_results(kx, spark, paths, training, folder, audiences_path, types, insights=True):
    """Every request of `types` of the upload at `audiences_path` (`_upload_results`), those
    types split over as few uploads as keep each id in at most the two types an id counts in
    (`bounded_uploads.split_uploads`): C, its copy and each C+t are one upload no longer, and
    each type's figures rest on its own ids alone. The upload's other types (those of another
    secret's targets) are sent in none: each would cost an upload of C's ids of its own.
    {"by_type": {type: the results of its upload}, "uploads": the results of each upload};
    the requests of each of `types` in the folder of its name in `folder`."""
    by_name = types_of_rows(pd.read_parquet(audiences_path).itertuples(index=False, name=None))
    by_name = {name: ids for name, ids in by_name.items() if name in types}
    uploads = split_uploads(by_name, kx.privacy.TYPES_PER_ID)
    check_within_bound(uploads, by_name, kx.privacy.TYPES_PER_ID)
    runs = []
    for number, names in enumerate(uploads):
        upload = folder / f"upload{number}"
        upload.mkdir(parents=True)
        rows = [(i, name) for name in names for i in by_name[name]]
        pd.DataFrame(rows, columns=["matching_id", "audience_type"]).to_parquet(upload / "audiences.parquet",
                                                                                index=False)
        runs.append(lambda upload=upload, names=names: _upload_results(
            kx, spark, paths, training, upload, str(upload / "audiences.parquet"), names, insights,
            types_folder=folder))
    # Each upload's runs read and write folders of their own: two uploads at once.
    results = {"by_type": {}, "uploads": side_by_side(runs)}
    for names, answered in zip(uploads, results["uploads"]):
        results["by_type"].update({name: answered for name in names})
    return results


def _lists_of(results, types):
    """{type: its lookalike list} of `_bounded_results`."""
    return {t: results["by_type"][t]["lookalike_lists"][t] for t in types}


@pytest.fixture(scope="module")
def published(kx, spark, publisher, draws):
    """Per secret: the published fields of C, its copy and each C+t of the secret's targets, and
    the folders of C's overlap, of every upload's and of the training table; the pipeline runs
    once per secret, over C and its copy in one upload and the C+t two at a time in others."""
    paths, base = publisher["paths"], publisher["folder"]
    training = _training_table(kx, spark, paths, base)
    published = {}
    for secret in SECRETS:
        folder = base / secret[:8]
        types = ["c", "c_copy"] + [f"t_{t}" for kind in publisher["targets"][secret].values() for t in kind]
        with secret_set(secret):
            results = _bounded_results(kx, spark, paths, training, folder, paths["audiences"], types)
        published[secret] = {"fields": {t: _fields_of(results["by_type"][t], t) for t in types},
                             "lists": _lists_of(results, types), "overlap_dir": results["by_type"]["c"]["overlap_dir"],
                             "overlap_dirs": [upload["overlap_dir"] for upload in results["uploads"]],
                             "training": training, "folder": folder}
    return published


# Users of the other audience type B in the uploads where only B changes: fewer than the minimum
# audience size, so B itself gets no model and costs the run little.
OTHER_TYPE_USERS = 40


@pytest.fixture(scope="module")
def other_type_changes(kx, spark, publisher, published):
    """Under the first secret, two more uploads, each of C beside one other audience type B:
    B plus a publisher user (a member target) in one, B plus an id of nobody in the other. The
    published fields of C in each."""
    paths, secret = publisher["paths"], SECRETS[0]
    uploaded = pd.read_parquet(paths["audiences"])
    carrier = uploaded.loc[uploaded["audience_type"] == "c", "matching_id"].tolist()
    targets = publisher["targets"][secret]
    taken = set(publisher["carrier_users"]) | {f"u{t[1:]}" for kind in targets.values() for t in kind}
    others = [f"m{i:04d}" for i in range(N_USERS) if user(i) not in taken][:OTHER_TYPE_USERS]
    runs = {}
    for label, target in (("member", targets["member"][0]), ("non_member", targets["non_member"][0])):
        folder = publisher["folder"] / f"only_b_{label}"
        folder.mkdir()
        rows = [(m, "c") for m in carrier] + [(m, "b") for m in others + [target]]
        audiences = folder / "audiences.parquet"
        pd.DataFrame(rows, columns=["matching_id", "audience_type"]).to_parquet(audiences, index=False)
        runs[label] = lambda folder=folder, audiences=audiences: _upload_results(
            kx, spark, paths, published[secret]["training"], folder, str(audiences), ["c"])
    with secret_set(secret):
        answered = side_by_side(list(runs.values()))
    return {label: _fields_of(results, "c") for label, results in zip(runs, answered)}


def test_a_type_publishes_the_same_whatever_another_type_of_the_upload_holds(published, other_type_changes):
    """Only B differs between the two uploads, by a member or an id of nobody: C's every field (its
    overlap, insights, model quality, list sizes, lookalike statistics and lookalike list) is the
    same in both, and the same as in the suite's upload, whose other type is C's copy. A type's outputs depend on its own upload and the publisher's data alone, so no
    other type's matched users can show in them."""
    carrier = published[SECRETS[0]]["fields"]["c"]
    for label, fields in other_type_changes.items():
        differ = sorted(name for name in set(carrier) | set(fields) if carrier.get(name) != fields.get(name))
        assert not differ, f"C's fields differ where B holds a {label} target: {differ}"


def _targets(publisher, secret, kind):
    return [f"t_{t}" for t in publisher["targets"][secret][kind]]


def test_no_published_field_is_an_equality_oracle(publisher, published):
    for secret in SECRETS:
        fields = published[secret]["fields"]
        counts = assert_no_equality_oracle(fields["c"], [fields[t] for t in _targets(publisher, secret, "member")],
                                           [fields[t] for t in _targets(publisher, secret, "non_member")])
        # Every request was answered for the carrier: nothing was refused or withheld.
        assert len(counts) >= len(fields["c"])
        assert not any(name.endswith(".error") or value is None for name, value in fields["c"].items())
        assert {name.split(".")[0] for name in fields["c"]} == {
            "overlap_statistics", "insights", "model_quality", "estimate", "lookalike_statistics",
            "lookalike_estimate", "lookalike_list"}


def test_an_exact_re_upload_publishes_the_same_figures(published):
    """The copy of C under another name is the same upload: the same models, lists and figures."""
    for secret in SECRETS:
        fields = published[secret]["fields"]
        assert fields["c_copy"] == fields["c"]


# Every figure whose noise the requests above draw: the overlap, the insights' audience, group
# and publisher counts, the sizes of user lists, the lookalike's seed and the seed users found at
# a reach, and the held-out users of a model's quality: its seed users, and the users of the
# others' fold with each type's seeds among them, of which its held-out others are counted.
DRAWN_FIGURES = {"overlap", "insights.count", "insights.addressable_users",
                 "audience_size", "lookalike.seed_users", "lookalike.reach.seed_users_found",
                 "model_quality.test_set_positive_examples_size", "held_out.scope_users", "held_out.fold_seeds"}


def test_no_noise_draw_serves_two_counts(publisher, published, draws):
    """The carrier's matched users are not its relevant users (some have no embeddings), nor all
    users with a segment row, and some have two matching ids: one figure of one key, drawn by
    every request under both secrets, always counts the same users."""
    paths = publisher["paths"]
    overlap = pd.read_parquet(published[SECRETS[0]]["overlap_dir"] / "overlap.parquet")
    carrier = set(overlap.loc[overlap["audience_type"] == "c", "user_id"])
    relevant = set(pd.read_parquet(paths["relevant_users"])["user_id"])
    segmented = set(pd.read_parquet(paths["segments"])["user_id"])
    ids = pd.read_parquet(paths["matching"])["user_id"].value_counts()
    assert carrier - relevant and (carrier & relevant) - segmented and carrier & set(ids[ids > 1].index)
    draws.assert_no_shared_draw()
    assert draws.figures() >= DRAWN_FIGURES
    # The seed lists of members and of ids of nobody alike are gated on the other users through
    # one draw of the scored users (`others_draws`).
    assert_others_drawn_once(draws, groups=1)
    # Every type's held-out others, members' and non-members' uploads alike, are counted from one
    # draw of the users of the others' fold: the models learn from all 3,000 users, one held-out
    # table.
    assert_held_out_drawn_once(draws, groups=1)


def test_the_lists_are_those_the_list_node_writes(kx, spark, publisher, published):
    """The suite writes the lists of the targets as the list node would (the node costs a Spark
    job a list); for C the node writes the very same files, its lookalike list included."""
    secret, paths = SECRETS[0], publisher["paths"]
    folder = published[secret]["folder"]
    requested, lal = _requests(kx, "c")
    common = dict(overlap_path=str(published[secret]["overlap_dir"] / "overlap.parquet"),
                  demographics_path=paths["demographics"], segments_path=paths["segments"],
                  relevant_users_path=paths["relevant_users"], temp_dir=str(folder / "scratch"), ss=spark)
    with secret_set(secret):
        for name, request, scored in (("list", requested, None), ("lal", lal, str(folder / "c" / "scored"))):
            out = folder / f"node_{name}"
            out.mkdir()
            kx.create_audience_user_list(requested_audience=request, output_dir=str(out), scored_users_dir=scored,
                                         **common)
            written = folder / "c" / name
            assert pd.read_parquet(out / "users.parquet").equals(pd.read_parquet(written / "users.parquet"))
            for file in ("users.metadata.json", "users.request.json"):
                assert json.loads((out / file).read_text()) == json.loads((written / file).read_text())


def _changes(publisher, published, figures_of, secrets=SECRETS):
    """Per kind of target, the change of each figure from C to C+t over the `secrets`, and the
    change of the lookalike list."""
    changes = {"member": {}, "non_member": {}}
    for secret in secrets:
        carrier, lists = figures_of(secret, "c"), published[secret]["lists"]
        for kind in changes:
            for target in _targets(publisher, secret, kind):
                for name, value in figure_changes(carrier, figures_of(secret, target)).items():
                    changes[kind].setdefault(name, []).append(value)
                if lists is not None:
                    changes[kind].setdefault(LIST_CHANGE, []).append(list_change(lists["c"], lists[target]))
    return changes


def test_the_change_of_every_figure_is_alike_for_members_and_non_members(publisher, published):
    changes = _changes(publisher, published,
                       lambda secret, t: {name: published[secret]["fields"][t].get(name) for name in FIGURES})
    assert set(changes["member"]) == set(FIGURES) | {LIST_CHANGE}
    corrected = assert_membership_hidden(changes["member"], changes["non_member"])
    raw = membership_p_values(changes["member"], changes["non_member"])
    print("\n" + "\n".join(f"{name}: p = {raw[name]:.3g}, corrected {p:.3g}" for name, p in sorted(corrected.items())))
    # The gap's change by kind of target, for the report: a target without embeddings joins the
    # overlap but not the relevant users the insights count.
    gap = "insights.implied_audience_gap"
    by_kind = {}
    for secret in SECRETS:
        fields = published[secret]["fields"]
        for kind in ("member", "non_member"):
            for target in publisher["targets"][secret][kind]:
                label = publisher["member_kind"].get(target, "non_member")
                by_kind.setdefault(label, []).append(
                    figure_changes({gap: fields["c"][gap]}, {gap: fields[f"t_{target}"][gap]})[gap])
    print("\n".join(f"{gap} change, {label}: {[round(v, 1) for v in values]}" for label, values in by_kind.items()))


def _data_lab_v15_evaluations(published, folder, model_types=MODEL_TYPES):
    """Per secret of `published`, the model quality of every type of the secret's uploads as data
    labs v15 measure it (with `model_types`), from its archive unpacked into `folder`."""
    reports = {}
    with imported_package(ARCHIVES / "data_lab" / "kx_media_dcr_v15.tar.gz", folder) as dl_v15:
        for secret in published:
            reports[secret] = {}
            with secret_set(secret):
                measured = side_by_side([
                    lambda overlap_dir=overlap_dir: evaluation(dl_v15, overlap_dir, published[secret]["training"],
                                                               overlap_dir.parent / "evaluation_dl_v15", model_types)
                    for overlap_dir in published[secret]["overlap_dirs"]])
            for report in measured:
                for model_type, by_type in report.items():
                    reports[secret].setdefault(model_type, {}).update(by_type)
    return reports


def test_an_older_revision_measures_model_quality_alike_for_members_and_non_members(publisher, published,
                                                                                  tmp_path_factory):
    """Data labs v15 refuse to measure a type whose held-out users are of one kind: the same
    upload, measured by its archive, hides membership in every model quality field too."""
    reports = _data_lab_v15_evaluations(published, tmp_path_factory.mktemp("dl_v15_package"))
    for secret in SECRETS:
        fields = {t: _quality_fields(reports[secret], t) for t in ["c"] + _targets(publisher, secret, "member") +
                  _targets(publisher, secret, "non_member")}
        assert fields["c"] and all(value is not None for value in fields["c"].values())
        assert_no_equality_oracle(fields["c"], [fields[t] for t in _targets(publisher, secret, "member")],
                                  [fields[t] for t in _targets(publisher, secret, "non_member")])
    changes = _changes(publisher, {s: {"lists": None} for s in SECRETS},
                       lambda secret, t: {n: _quality_fields(reports[secret], t).get(n) for n in QUALITY})
    assert_membership_hidden(changes["member"], changes["non_member"])


@pytest.fixture(scope="module")
def refreshed(kx, spark, publisher, published):
    """Under the first secret, the suite's uploads once more (the carrier and each target of the
    secret) after the publisher published its datasets again without the member targets: the
    published fields of every one of those types, before and after."""
    secret, frames = SECRETS[0], publisher["frames"]
    targets = publisher["targets"][secret]
    types = ["c"] + [f"t_{t}" for kind in targets.values() for t in kind]
    leavers = set(pd.read_parquet(publisher["paths"]["matching"]).set_index("matching_id").loc[
        targets["member"], "user_id"])
    folder = publisher["folder"] / "refreshed"
    folder.mkdir()
    upload = frames["audiences"][frames["audiences"]["audience_type"].isin(types)]
    remaining = {name: frame if name == "audiences" else frame[~frame["user_id"].isin(leavers)]
                 for name, frame in {**frames, "audiences": upload}.items()}
    paths = _published_files(kx, spark, folder, remaining)
    with secret_set(secret):
        results = _bounded_results(kx, spark, paths, _training_table(kx, spark, paths, folder), folder,
                                   paths["audiences"], types)
    return {t: (published[secret]["fields"][t], _fields_of(results["by_type"][t], t)) for t in types}


def _cells(fields):
    """The published fields of a type with each insights row split into one field per column,
    named by the row's group: a row that shows is compared with the same group's row."""
    cells = {}
    for name, value in fields.items():
        if name.startswith("insights.") and isinstance(value, list):
            columns = len(name.split(".", 1)[1].split("-"))
            for row in value:
                group = "|".join(str(v) for v in row[:columns])
                cells.update({f"{name}.{group}.{k}": v for k, v in enumerate(row[columns:])})
        else:
            cells[name] = value
    return cells


def _refresh_change(before, after):
    """How one field moved when the publisher's data were published again: the difference of a
    number, the users or entries added and removed of a list, 0 for the same value."""
    if isinstance(before, list) and isinstance(after, list):
        return len(set(map(repr, before)) ^ set(map(repr, after)))
    if isinstance(before, (int, float)) and isinstance(after, (int, float)):
        return after - before
    return 0 if before == after else "moved"


def test_a_refresh_of_the_publisher_data_tells_no_leaver(publisher, refreshed):
    """The same upload before and after the publisher's data lose the member targets: every
    published field of C plus a leaver moves as that of C plus an id of nobody does (neither
    "unchanged" nor "off by exactly one" tells them apart). A draw kept across the refresh
    would give the leaver away: its type's counts fall by exactly one while every figure of an
    id of nobody stays as it was."""
    changes = {}
    for audience_type, (before, after) in refreshed.items():
        before, after = _cells(before), _cells(after)
        changes[audience_type] = {name: _refresh_change(before.get(name), after.get(name))
                                  for name in set(before) | set(after)}
    targets = publisher["targets"][SECRETS[0]]
    every = set().union(*changes.values())
    assert_no_equality_oracle({name: 0 for name in every}, [changes[f"t_{t}"] for t in targets["member"]],
                              [changes[f"t_{t}"] for t in targets["non_member"]])
    # The refresh drew afresh: the carrier's own figures moved too, though it lost no user.
    assert any(value != 0 for value in changes["c"].values())


# The tied block (tests/python/support/tied_block.py): a publisher of coarse embeddings where
# most users tie at one score, a carrier of seed users apart from the block, members from the
# block and ids of nobody, TIED_TARGETS of each kind, two types an upload, as a careful
# advertiser sends them (the two-sample tests need 20 of each kind). The block is split by a segment, a
# feature the models train on beside the embeddings, into two halves that only a member's own
# training row tells apart; every user holds the same demographics. (The block split by a coin
# as well, in four parts, hides the segment from some models: the segment's lists are refused
# for fewer members, so the segment alone is the sharper attack on these requests.)
TIED_TARGETS = 22
TIED_SPLIT = "segment"
# The segments of the split ("i0" or "i1"), and the rule-based audiences of every type: its
# lookalike at TIED_RULE_REACH (seed users left out) filtered to each segment, whose size
# estimates and lists the advertiser asks for. The reach takes 1,250 users, the 200 users of
# first value 1 outside C and 1,050 of the block: were the block's share of the lookalike to
# follow the member's part, the other segment would hold some 100 users, under the minimum.
TIED_SEGMENTS = ("i0", "i1")
TIED_RULE_REACH = 25
TIED_SECRETS = SECRETS[:1]
# 6,000 users, 1,200 of first value 1 and the carrier's 1,000 seeds among them: the seed users
# and the 200 other users of first value 1 share their scores, so the statistics' area under the
# curve is no exact 1, and the reaches past a fifth cut inside the block.
TIED_USERS = 6000
TIED_ONES = 1200
# The reaches that cut inside the block, and the figures compared there: every model's curve
# (its rates and its number of points), and the lookalike statistics inside the block.
TIED_REACHES = (21, 23, 25, 27, 30)
TIED_FIGURES = [f"model_quality.{m}.roc_curve.{f}" for m in MODEL_TYPES
                for f in ("auc", "test_set_size", "test_set_positive_examples_size", "points")] + [
    "overlap_statistics.overlap_size", "estimate.audience_size", "lookalike_estimate.audience_size",
    "lookalike_statistics.auc"] + [
    f"lookalike_statistics.reach_{r}.{f}" for r in TIED_REACHES for f in ("precision", "recall")] + [
    f"in_{segment}.estimate.audience_size" for segment in TIED_SEGMENTS]


def tied_block_frames(secrets):
    """The datasets of the tied-block publisher (users matched by their own ids) and the
    advertiser's upload: C, its copy and, per secret, C plus each of TIED_TARGETS members and as
    many ids of nobody. Returns (frames, targets by secret and kind)."""
    fixture = tied_block(users=TIED_USERS, ones=TIED_ONES, members=TIED_TARGETS * len(secrets),
                         non_members=TIED_TARGETS * len(secrets), split=TIED_SPLIT)
    members, non_members = list(fixture.members.values()), list(fixture.non_members.values())
    targets = {secret: {"member": members[k * TIED_TARGETS:(k + 1) * TIED_TARGETS],
                        "non_member": non_members[k * TIED_TARGETS:(k + 1) * TIED_TARGETS]}
               for k, secret in enumerate(secrets)}
    upload = [(m, t) for t in ("c", "c_copy") for m in fixture.carrier]
    for by_kind in targets.values():
        for target in by_kind["member"] + by_kind["non_member"]:
            upload += [(m, f"t_{target}") for m in fixture.carrier + [target]]
    ids = [user for user, _, _ in fixture.embeddings]
    frames = {
        "matching": pd.DataFrame({"user_id": ids, "matching_id": ids}),
        "audiences": pd.DataFrame(upload, columns=["matching_id", "audience_type"]),
        "segments": pd.DataFrame({"user_id": ids, "segment": [TIED_SEGMENTS[fixture.segment_of(u)] for u in ids]}),
        "demographics": pd.DataFrame({"user_id": ids, "age": "25-34", "gender": "f"}),
        "embeddings": pd.DataFrame({"user_id": ids, "scope": "all",
                                    "e0": [float(first) for _, first, _ in fixture.embeddings],
                                    "e1": [float(second) for _, _, second in fixture.embeddings]}),
    }
    return frames, targets


def _segment_request(kx, audience_type, segment):
    """The rule-based audience on the type's lookalike at TIED_RULE_REACH, filtered to
    `segment`, as the module writes its request."""
    lal = {"kind": "lookalike", "id": "lal_rule", "source_ref": audience_type, "reach": TIED_RULE_REACH,
           "exclude_seed_audience": True}
    rule = {"kind": "rulebased", "id": f"in_{segment}", "source_ref": "lal_rule", "combine": None,
            "filters": {"boolean_op": "and", "filters": [
                {"operator": "contains_any_of", "attribute": "interest", "values": [segment]}]}}
    return kx.audience.requested_audience_from_json({"target_ref": f"in_{segment}", "audiences": [lal, rule]})


def _segment_fields(kx, results, folder, audience_type, segment_of, domains):
    """The published fields of the rule-based audiences of one type (`_segment_request`, one
    per segment): the size estimate (estimateAudienceSizeForAdvertiserLal) and the users of the
    list (getAudienceUserListForAdvertiserLal), or the refusal of the list, as the list node
    builds them from the type's scoring (ranked as `_lookalike_users` ranks it). `segment_of`
    gives each user's segment, `domains` the publisher's domain of each request's filter."""
    scored_dir = folder / audience_type / "scored"
    if not (scored_dir / "scored_users.parquet").exists():
        return {}
    lookalike = _lookalike_users(kx, scored_dir, TIED_RULE_REACH)
    recorded = str(scored_dir / "scored_seed.json")
    data = kx.activation.with_scores(results["data"], str(scored_dir), True)
    fields = {}
    for segment in TIED_SEGMENTS:
        requested = _segment_request(kx, audience_type, segment)
        users = [u for u in lookalike if segment_of[u] == segment]
        list_dir = folder / audience_type / f"in_{segment}"
        refused = _write_list(kx, list_dir, requested, users, results["type_keys"], data,
                              kx.request_keys.read_key(recorded), domains[segment])
        if refused:
            fields[f"in_{segment}.list.error"] = refused["error"]
            continue
        estimate = _estimate(kx, requested, list_dir)
        fields.update({f"in_{segment}.estimate.{k}": v for k, v in estimate.items() if k != "target_ref"})
        fields[f"in_{segment}.list.users"] = sorted(users)
    return fields


@pytest.fixture(scope="module")
def tied(kx, spark, tmp_path_factory):
    """Per secret, every published field of C, its copy and each C+t of the tied-block upload,
    the rule-based audiences on each type's lookalike by segment included."""
    folder = tmp_path_factory.mktemp("ab_tied_block")
    frames, targets = tied_block_frames(TIED_SECRETS)
    paths = _published_files(kx, spark, folder, frames)
    training = _training_table(kx, spark, paths, folder)
    segment_of = dict(zip(frames["segments"]["user_id"], frames["segments"]["segment"]))
    # The publisher's domain of each filter's value, as the list node reads it: the same for
    # every type.
    attributes = kx.segmentation.user_attributes(spark, paths["segments"], paths["demographics"])
    domains = {segment: kx.request_keys.request_domain(spark, attributes, _segment_request(kx, "c", segment))
               for segment in TIED_SEGMENTS}
    published = {}
    for secret in TIED_SECRETS:
        types = ["c", "c_copy"] + [f"t_{t}" for kind in targets[secret].values() for t in kind]
        with secret_set(secret):
            results = _bounded_results(kx, spark, paths, training, folder / secret[:8], paths["audiences"], types,
                                       insights=False)
            fields = {t: {**_fields_of(results["by_type"][t], t),
                          **_segment_fields(kx, results["by_type"][t], folder / secret[:8], t, segment_of, domains)}
                      for t in types}
        for by_type in fields.values():
            for model_type in MODEL_TYPES:
                curve = by_type.get(f"model_quality.{model_type}.roc_curve.fpr")
                by_type[f"model_quality.{model_type}.roc_curve.points"] = None if curve is None else len(curve)
        published[secret] = {"fields": fields, "lists": _lists_of(results, types), "folder": folder / secret[:8],
                             "overlap_dir": results["by_type"]["c"]["overlap_dir"],
                             "overlap_dirs": [upload["overlap_dir"] for upload in results["uploads"]],
                             "training": training}
    return {"targets": targets, "published": published, "paths": paths, "segment_of": segment_of}


def _segment_refusals(tied, secret):
    """For the report: per kind of target, how many had a rule-based list refused on one side,
    and of the members how many kept the list of their own segment alone."""
    targets, fields = tied["targets"][secret], tied["published"][secret]["fields"]
    refused, own = {}, 0
    for kind, ids in targets.items():
        for target in ids:
            sides = [s for s in TIED_SEGMENTS if f"in_{s}.list.error" in fields[f"t_{target}"]]
            refused[kind] = refused.get(kind, 0) + bool(sides)
            kept = set(TIED_SEGMENTS) - set(sides)
            own += kind == "member" and kept == {tied["segment_of"].get(target)}
    return refused, own


def _report_carriers(counts):
    """For the report: of each figure inside the block, how many members and ids of nobody
    published C's very value."""
    print("\n" + "\n".join(f"tied block {name}: the carrier's for {m} members, {n} ids of nobody"
                             for name, (m, n, _, _) in sorted(counts.items()) if name in TIED_FIGURES))


def test_in_a_tied_block_no_published_field_tells_a_member(tied):
    """The tied-block upload, the block split by a segment: every published field
    of C plus a user of the block against C plus an id of nobody (neither "the same as C's" nor
    "off by exactly one" separates them), and the change of each figure, inside the block too,
    alike. Among the fields, the size estimates and the lists (or their refusals) of the
    rule-based audiences on each type's lookalike filtered to each segment: a lookalike whose
    share of the block followed the member's own training row would lie in the member's
    segment, and the list of the other segment would be refused; and no change lies beyond
    every id of nobody's for more members than the ids of nobody themselves."""
    targets, published = tied["targets"], tied["published"]
    judgements = []
    for secret in TIED_SECRETS:
        fields = published[secret]["fields"]
        assert fields["c_copy"] == fields["c"]
        assert not any(name.endswith(".error") or (value is None and not name.startswith("insights."))
                       for name, value in fields["c"].items())
        # The attack measures what it should: C's lists of both segments are handed out.
        assert all(fields["c"].get(f"in_{s}.list.users") for s in TIED_SEGMENTS)
        refused, own = _segment_refusals(tied, secret)
        print(f"\ntied block: a segment's list refused for {refused['member']} of {len(targets[secret]['member'])} "
              f"members ({own} kept their own segment's alone), {refused['non_member']} of "
              f"{len(targets[secret]['non_member'])} ids of nobody")
        judgements.append(lambda fields=fields, secret=secret: _report_carriers(assert_no_equality_oracle(
            fields["c"], [fields[f"t_{t}"] for t in targets[secret]["member"]],
            [fields[f"t_{t}"] for t in targets[secret]["non_member"]])))
    changes = _changes({"targets": targets}, published,
                       lambda secret, t: {name: published[secret]["fields"][t].get(name) for name in TIED_FIGURES},
                       TIED_SECRETS)
    for secret in TIED_SECRETS:
        fields = published[secret]["fields"]
        for kind in changes:
            for target in targets[secret][kind]:
                for segment in TIED_SEGMENTS:
                    name = f"in_{segment}.list.users"
                    changes[kind].setdefault(f"in_{segment}.list.change", []).append(
                        list_change(fields["c"][name], fields[f"t_{target}"].get(name, [])))

    def hidden():
        corrected = assert_membership_hidden(changes["member"], changes["non_member"])
        print("\n" + "\n".join(f"tied block {name}: corrected p = {p:.3g}" for name, p in sorted(corrected.items())))

    assert_every_judgement(*judgements, hidden,
                           lambda: assert_no_outlier_oracle(changes["member"], changes["non_member"]))


def test_the_segment_lists_of_a_tied_block_are_those_the_list_node_writes(kx, spark, tied):
    """The suite writes the rule-based lists of the tied block as the list node would; for C the
    node writes the very same files (users, metadata, request key) for each segment."""
    secret, paths = TIED_SECRETS[0], tied["paths"]
    folder = tied["published"][secret]["folder"]
    common = dict(overlap_path=str(tied["published"][secret]["overlap_dir"] / "overlap.parquet"),
                  demographics_path=paths["demographics"], segments_path=paths["segments"],
                  relevant_users_path=paths["relevant_users"], temp_dir=str(folder / "scratch"), ss=spark,
                  scored_users_dir=str(folder / "c" / "scored"))
    with secret_set(secret):
        for segment in TIED_SEGMENTS:
            out = folder / f"node_in_{segment}"
            out.mkdir()
            kx.create_audience_user_list(requested_audience=_segment_request(kx, "c", segment), output_dir=str(out),
                                         **common)
            written = folder / "c" / f"in_{segment}"
            assert pd.read_parquet(out / "users.parquet").equals(pd.read_parquet(written / "users.parquet"))
            for file in ("users.metadata.json", "users.request.json"):
                assert json.loads((out / file).read_text()) == json.loads((written / file).read_text())


def test_the_data_labs_rank_a_tied_block_as_the_ab_package_does(tied, tmp_path_factory):
    """The data labs carry the AB package: over the tied-block upload, data labs v13 publish the
    very lookalike statistics of each type that the AB package does (the same ranking and
    draws), and the model quality that data labs v15 measure tells no member either."""
    targets, published = tied["targets"], tied["published"]
    with imported_package(ARCHIVES / "data_lab" / "kx_media_dcr_v13.tar.gz",
                          tmp_path_factory.mktemp("dl_v13_tied")) as dl_v13:
        for secret in TIED_SECRETS:
            with secret_set(secret):
                for audience_type, fields in published[secret]["fields"].items():
                    statistics = dl_v13.lookalike_audience_statistics.lookalike_audience_statistics(
                        str(published[secret]["folder"] / audience_type / "scored"))
                    assert statistics["auc"] == fields["lookalike_statistics.auc"]
                    assert [row["precision"] for row in statistics["reach_statistics"]] == [
                        fields[f"lookalike_statistics.reach_{r}.precision"] for r in range(1, 31)]
    # Their own code (the refusal of a held-out set of one kind) is the same for every model type.
    reports = _data_lab_v15_evaluations(published, tmp_path_factory.mktemp("dl_v15_tied"), ("XGB",))
    quality = {}
    for secret in TIED_SECRETS:
        quality[secret] = {t: _quality_fields(reports[secret], t) for t in published[secret]["fields"]}
        for fields in quality[secret].values():
            for model_type in ("XGB",):
                curve = fields.get(f"model_quality.{model_type}.roc_curve.fpr")
                fields[f"model_quality.{model_type}.roc_curve.points"] = None if curve is None else len(curve)
        assert_no_equality_oracle(quality[secret]["c"], [quality[secret][f"t_{t}"] for t in targets[secret]["member"]],
                                  [quality[secret][f"t_{t}"] for t in targets[secret]["non_member"]])
    names = [name for name in TIED_FIGURES if name.startswith("model_quality.XGB.")]
    changes = _changes({"targets": targets}, {s: {"lists": None} for s in TIED_SECRETS},
                       lambda secret, t: {n: quality[secret][t].get(n) for n in names}, TIED_SECRETS)
    assert_membership_hidden(changes["member"], changes["non_member"])
