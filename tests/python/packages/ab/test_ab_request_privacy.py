"""Attacks of a careful advertiser on the committed AB media and data-lab package archives:
a carrier audience uploaded beside copies with one target id added, a lookalike seed of exactly
149 or 150 matched users, user lists of a few users, and the held-out seed count recovered from
the steps of a model-quality curve. Every revision below carried each of these faults."""
import json
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from ab_modules import PUBLISHER_DATA, ROOT, secret_set, write_training_index

sys.path.insert(0, str(ROOT / "tests" / "python" / "packages" / "spark"))
from sandbox import imported_package  # noqa: E402

# (revision, archive): the AB media package of v7 down to v0 and the data-lab computes carrying it.
ARCHIVES = [(name, ROOT / "assets" / "archives" / path) for name, path in (
    ("ab_v7", "ab_media/kx_media_dcr_v7.tar.gz"), ("ab_v4", "ab_media/kx_media_dcr_v4.tar.gz"),
    ("ab_v2", "ab_media/kx_media_dcr_v2.tar.gz"), ("ab_v1", "ab_media/kx_media_dcr_v1.tar.gz"),
    ("ab_v0", "ab_media/kx_media_dcr_v0.tar.gz"), ("dl_v13", "data_lab/kx_media_dcr_v13.tar.gz"),
    ("dl_v15", "data_lab/kx_media_dcr_v15.tar.gz"))]
SECRETS = [f"{i:08x}" + "9" * 56 for i in range(1, 9)]
USERS = 2000
PRESENT = [f"m{i:04d}" for i in range(1500, 1505)]
ABSENT = [f"x{i}" for i in range(5)]
CARRIER = [f"m{i:04d}" for i in range(200)]
# One carrier of 200 other publisher users for each target, after the first USERS: an id counts
# in at most two of an upload's types, so a carrier shared by every target would keep its ids in
# two of them only. Target k's carrier is "carrier-k", and "carrier+k" is it plus the target.
TARGET_CARRIERS = [[f"m{i:04d}" for i in range(USERS + 200 * k, USERS + 200 * (k + 1))]
                   for k in range(len(PRESENT + ABSENT))]
PUBLISHER_USERS = USERS + 200 * len(TARGET_CARRIERS)


def user(i: int) -> str:
    return f"u{i:04d}"


@pytest.fixture(scope="module")
def publisher(tmp_path_factory):
    """4,000 publisher users, each with one matching id ("m0000"...); segments "even" and "odd",
    and "tiny" for users 0 to 2. The upload: a carrier (200 matched ids), for each target a
    carrier of its own and that carrier plus one present target (a publisher user) or one absent
    target, one e-mail address alone, and "big" (users 0 to 999): no id in more than two types."""
    folder = tmp_path_factory.mktemp("ab_attacks")
    upload = [(m, "carrier") for m in CARRIER]
    for k, (target, carrier) in enumerate(zip(PRESENT + ABSENT, TARGET_CARRIERS)):
        upload += [(m, f"carrier-{k}") for m in carrier] + [(m, f"carrier+{k}") for m in carrier + [target]]
    upload += [("m1900", "email")] + [(f"m{i:04d}", "big") for i in range(1000)]
    segments = ([(user(i), "even" if i % 2 == 0 else "odd") for i in range(PUBLISHER_USERS)]
                + [(user(i), "tiny") for i in range(3)])
    paths = {}
    for name, rows, columns in (("matching", [(user(i), f"m{i:04d}") for i in range(PUBLISHER_USERS)],
                                 ["user_id", "matching_id"]),
                                ("audiences", upload, ["matching_id", "audience_type"]),
                                ("segments", segments, ["user_id", "segment"]),
                                ("relevant", [(user(i),) for i in range(PUBLISHER_USERS)], ["user_id"])):
        paths[name] = str(folder / f"{name}.parquet")
        pd.DataFrame(rows, columns=columns).to_parquet(paths[name], index=False)
    paths["folder"] = folder
    return paths


@pytest.fixture(scope="module", params=ARCHIVES, ids=[name for name, _ in ARCHIVES])
def package(request, publisher, spark, tmp_path_factory):
    """The revision's package imported from its archive, with its own overlap of the upload."""
    name, archive = request.param
    folder = tmp_path_factory.mktemp(name)
    with imported_package(archive, folder / "pkg") as kx:
        import importlib

        modules = {m: importlib.import_module(f"kx_media_dcr.{m}") for m in
                   ("overlap", "insights", "activation", "audience", "score_users", "model_quality")}
        overlap_dir = folder / "overlap"
        overlap_dir.mkdir()
        with secret_set(SECRETS[0]):
            modules["overlap"].overlap_basic(audiences_path=publisher["audiences"], matching_path=publisher["matching"],
                                             output_dir=str(overlap_dir), temp_dir=str(folder / "scratch"),
                                             add_noise=True, ss=spark)
        yield {"kx": kx, "folder": folder, "overlap_dir": overlap_dir, **modules}


def test_equal_figures_tell_nothing_about_a_target(package, publisher, spark, tmp_path):
    """Each "carrier+k" type is the carrier "carrier-k" and one target: five publisher users and
    five ids that match nobody. Every figure of a type equal to its carrier's (its overlap count
    and its insight rows, shares to three decimals) is no more frequent for absent targets than
    for present ones."""
    with secret_set(SECRETS[0]):
        package["insights"].compute_data_insights(
            output_dir=str(tmp_path), ss=spark, segments_path=publisher["segments"],
            relevant_users_path=publisher["relevant"], overlap_path=str(package["overlap_dir"] / "overlap.parquet"))
    overlap = json.loads((package["overlap_dir"] / "overlap.metadata.json").read_text())["audiences"]
    rows = {a["audience_type"]: [g["rows"] for g in a["aggregations"]]
            for a in json.loads((tmp_path / "segments.json").read_text())["audiences"]}
    # The carriers' insights are shown.
    assert all(rows[t] != [[]] for t in ["carrier"] + [f"carrier-{k}" for k in range(len(TARGET_CARRIERS))])
    figures = {t: (overlap[t]["overlap_count"], rows[t]) for t in overlap}
    equal = [figures[f"carrier+{k}"] == figures[f"carrier-{k}"] for k in range(len(PRESENT + ABSENT))]
    present, absent = sum(equal[:len(PRESENT)]), sum(equal[len(PRESENT):])
    assert absent <= present


def seed_list(folder, size):
    """A seed's user list as the list node writes it: users 0 to size - 1, their number, and
    the key of the request that built it."""
    folder.mkdir(parents=True, exist_ok=True)
    pd.DataFrame({"user_id": [user(i) for i in range(size)]}).to_parquet(folder / "users.parquet", index=False)
    (folder / "users.metadata.json").write_text(json.dumps({"target_ref": "seed", "audience_size": size}))
    (folder / "users.request.json").write_text(json.dumps({"request_key": f"{size:064x}",
                                                            "publisher_data": PUBLISHER_DATA}))
    return folder / "users.parquet"


def training_data(folder, seed_users: int, noise_scale: float = 0.0):
    """Training data of every publisher user by hand: one embedding value, 1 for users below
    `seed_users` and 0 for the others, plus Gaussian noise of the given scale."""
    folder.mkdir(parents=True, exist_ok=True)
    marks = (np.arange(PUBLISHER_USERS) < seed_users).astype(float)
    e0 = marks + np.random.default_rng(3).normal(0, noise_scale, PUBLISHER_USERS) if noise_scale else marks
    pq.write_table(pa.table({"user_id": [user(i) for i in range(PUBLISHER_USERS)], "e0": e0,
                             "one_hot": pa.array([[] for _ in range(PUBLISHER_USERS)], pa.list_(pa.int32()))}),
                   folder / "training_data.parquet")
    write_training_index(folder, ["e0"])
    return folder


def test_the_seed_gate_varies_with_the_secret_near_the_minimum(package, tmp_path):
    """Seeds of exactly 149 and 150 matched users: whether each gets a model is decided on its
    noisy size, so each is accepted under some secrets and refused under others."""
    module = package["score_users"]
    decisions = {}
    for size in (149, 150):
        seed = seed_list(tmp_path / f"seed{size}", size)
        training = training_data(tmp_path / f"training{size}", size)
        for value in SECRETS:
            out = tmp_path / f"out{size}_{value[:8]}"
            out.mkdir()
            with secret_set(value):
                try:
                    module.score_users(output_dir=str(out), ss=None, seed_audience_path=str(seed),
                                       training_data_dir_path=str(training), model_types=[module.ModelType.LOGIT])
                    decisions.setdefault(size, set()).add(True)
                except module.MediaDcrError as error:
                    assert error.safe_str() == "The seed audience is too small or holds every user"
                    assert not (out / "scored_users.parquet").exists()
                    decisions.setdefault(size, set()).add(False)
    assert decisions == {149: {True, False}, 150: {True, False}}


def small_list_requests():
    """(case, request): one e-mail address, and the carrier filtered to a 3-user segment."""
    email = {"kind": "advertiser", "id": "email", "audience_type": "email",
             "mutable": {"name": "One", "status": "published"}}
    tiny = {"kind": "rulebased", "id": "tiny", "source_ref": "carrier", "filters": {
        "boolean_op": "and", "filters": [{"operator": "contains_any_of", "attribute": "interest", "values": ["tiny"]}]},
        "mutable": {"name": "Tiny", "status": "published"}}
    carrier = {"kind": "advertiser", "id": "carrier", "audience_type": "carrier"}
    return [("one e-mail address", {"target_ref": "email", "audiences": [email]}, 1),
            ("a rule-based audience of a small segment", {"target_ref": "tiny", "audiences": [carrier, tiny]}, 3)]


@pytest.mark.parametrize("case,request_json,users", small_list_requests(), ids=[c[0] for c in small_list_requests()])
def test_no_small_user_list_is_created_or_handed_out(package, publisher, spark, tmp_path, case, request_json, users):
    """A list of a few users is refused when it is built, and one built anyway is handed to
    neither the advertiser nor the publisher; nothing is written."""
    requested = package["audience"].requested_audience_from_json(request_json)
    activation = package["activation"]
    listed = tmp_path / "list"
    listed.mkdir()
    with secret_set(SECRETS[0]):
        try:
            built = activation.create_audience_user_list(
                requested_audience=requested, overlap_path=str(package["overlap_dir"] / "overlap.parquet"),
                demographics_path=None, segments_path=publisher["segments"], relevant_users_path=publisher["relevant"],
                output_dir=str(listed), temp_dir=str(tmp_path / "scratch"), ss=spark)
        except activation.MediaDcrError as error:
            built = error.safe_str()
    assert (built, sorted(p.name for p in listed.iterdir())) == (
        "The audience is too small to create or hand out a user list", [])
    # A list of those users written anyway (as an older node would have) is handed out to no role.
    seed = seed_list(tmp_path / "written", users)
    (tmp_path / "audiences.json").write_text(json.dumps({"version": "v1", "audiences": request_json["audiences"]}))
    for publisher_role in (False, True):
        out = tmp_path / f"activated_{publisher_role}"
        out.mkdir()
        with secret_set(SECRETS[0]):
            with pytest.raises(activation.MediaDcrError) as raised:
                activation.get_activated_audience(
                    requested_audience=requested, audience_user_list_path=str(seed),
                    audiences_json_path=str(tmp_path / "audiences.json"), temp_dir=str(tmp_path / "scratch"),
                    output_dir=str(out), require_is_published=publisher_role, ss=spark)
        assert raised.value.safe_str() == "The audience is too small to create or hand out a user list"
        assert list(out.iterdir()) == []


def smallest_denominator(rates, largest):
    """The smallest whole number of users, up to `largest`, of which every rate is a share
    rounded to hundredths; None when there is none."""
    for n in range(1, largest + 1):
        if all(any(round(k / n, 2) == rate for k in range(n + 1)) for rate in rates):
            return n
    return None


def test_no_curve_of_a_small_seed_gives_back_its_held_out_count(package, tmp_path):
    """The types "carrier+k" hold 201 users (a fifth of them, about 40, held out); "big" 1,000
    users (about 200 held out). A noisy embedding gives curves with many steps: the curve of a
    small seed is never published, so no whole number of held-out seed users below 150 fits
    its true positive rates."""
    module, quality = package["score_users"], package["model_quality"]
    training = training_data(tmp_path / "training", 1000, noise_scale=1.0)
    with secret_set(SECRETS[0]):
        report = module.score_users_for_model_evaluation(
            output_dir=str(tmp_path), ss=None, overlap_dir=str(package["overlap_dir"]),
            training_data_dir_path=str(training), model_types=[module.ModelType.LOGIT],
            model_evaluation_config=quality.ModelEvaluationConfig(post_scope_merge=[quality.ModelEvaluationRocCurve()]))
    assert report["LOGIT"]["big"] is not None  # a type with enough held-out users is measured
    fits = {t: smallest_denominator(set(q["roc_curve"]["data"]["tpr"]), 149)
            for t, q in report["LOGIT"].items() if q is not None and t.startswith("carrier")}
    assert {t: n for t, n in fits.items() if n is not None} == {}
