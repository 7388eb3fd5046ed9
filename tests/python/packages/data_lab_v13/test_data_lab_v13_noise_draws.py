"""Every noise draw of the audience computations that the data-lab v13 and v15 archives carry, run
once over a publisher whose matched users are not its relevant users: users without embeddings
(the relevant users are the matchable users with embeddings), without segment or demographic
rows, with embeddings in no scope or in two, and with two matching ids (uploaded by one or by
both). No figure of one key is drawn on two different counts. v15 changes only how the model
quality holds users out: its scoring and evaluation run over the v13 nodes' outputs."""
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from sandbox import ARCHIVES, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from noise_draws import DrawLog  # noqa: E402
from entered_draws import (assert_drawn_as_entered, assert_entered, drawn_counts,  # noqa: E402
                           registered_entered)
from published_keys import check_published  # noqa: E402

SECRET = "0d1a0b13" + "5" * 56
USERS = 800


def user(i: int) -> str:
    return f"u{i:03d}"


def mark(i: int) -> bool:
    """Users 0 to 349 are "shoes" users: their embedding and their segment show it."""
    return i < 350


@pytest.fixture(scope="module")
def publisher(tmp_path_factory):
    """USERS users: every tenth (from 3) has no embeddings, every tenth (from 7) no segment row,
    every twentieth (from 11) no demographics; every thirteenth has its embeddings in no scope,
    every seventeenth in a second scope too; users 0 to 39 have a second matching id. "shoes"
    uploads users 0 to 349 (0 to 19 by their second id, 20 to 39 by both) and twenty ids that
    match nobody, "bags" users 300 to 599. The list of "shoes" is the seed of a lookalike that
    reaches half of the other relevant users."""
    folder = tmp_path_factory.mktemp("dl_draws")
    rng = np.random.default_rng(13)
    embedded = [i for i in range(USERS) if i % 10 != 3]
    scopes = [(i, None if i % 13 == 0 else "all") for i in embedded] + [(i, "other") for i in embedded if i % 17 == 0]
    frames = {
        "matching": pd.DataFrame([(user(i), f"m{i:03d}") for i in range(USERS)]
                                 + [(user(i), f"k{i:03d}") for i in range(40)], columns=["user_id", "matching_id"]),
        "audiences": pd.DataFrame([(f"k{i:03d}", "shoes") for i in range(40)]
                                  + [(f"m{i:03d}", "shoes") for i in range(20, 350)]
                                  + [(f"x{i:02d}", "shoes") for i in range(20)]
                                  + [(f"m{i:03d}", "bags") for i in range(300, 600)],
                                  columns=["matching_id", "audience_type"]),
        "segments": pd.DataFrame([(user(i), "runner" if mark(i) and rng.random() < 0.7 else ("a", "b", "c")[i % 3])
                                  for i in range(USERS) if i % 10 != 7], columns=["user_id", "segment"]),
        "demographics": pd.DataFrame([(user(i), ("18-24", "25-34")[i % 2], ("f", "m")[i // 2 % 2])
                                      for i in range(USERS) if i % 20 != 11], columns=["user_id", "age", "gender"]),
        "embeddings": pd.DataFrame([(user(i), scope, float(mark(i)) + rng.normal(0, 0.8), rng.normal())
                                    for i, scope in scopes], columns=["user_id", "scope", "e0", "e1"]),
    }
    paths = {"folder": folder}
    for name, frame in frames.items():
        paths[name] = str(folder / f"{name}.parquet")
        frame.to_parquet(paths[name], index=False)
    return paths


SHOES = {"kind": "advertiser", "id": "shoes", "audience_type": "shoes", "audience_size": None,
         "mutable": {"name": "Shoes", "status": "published", "created_at": None}}
LOOKALIKE = {"kind": "lookalike", "id": "alike", "source_ref": "shoes", "reach": 50, "exclude_seed_audience": True,
             "mutable": None}


def _evaluate(kx, folder, overlap_dir, training):
    out = folder / "evaluation"
    out.mkdir()
    kx.score_users_for_model_evaluation(output_dir=str(out), ss=None, overlap_dir=str(overlap_dir),
                                        training_data_dir_path=str(training), model_types=["LOGIT", "KNN"])


def _score(kx, folder, seed_list, training):
    scored = folder / "scored"
    scored.mkdir()
    kx.score_users(output_dir=str(scored), ss=None, seed_audience_path=str(seed_list / "users.parquet"),
                   training_data_dir_path=str(training))
    return scored


def _estimate(kx, requested, list_dir):
    kx.estimate_audience_size(requested_audience=requested,
                              audience_user_list_metadata_path=str(list_dir / "users.metadata.json"),
                              audiences_json_path=str(list_dir / "none.json"), output_dir=str(list_dir),
                              require_is_published=False, hide_absolute_values=False)


def _v13_room(kx, spark, publisher, folder):
    """Every computation of the package in the order a room runs them: the relevant users, the
    overlap and its statistics, the insights, the list of "shoes" with its size and hand-out, the
    training data, the scoring of "shoes" as seed and its lookalike statistics, the lookalike's
    list and size, and the model quality of every type. Returns the folders later steps read."""
    scratch = str(folder / "scratch")
    folders = {name: folder / name for name in ("relevant", "overlap", "insights", "list", "training", "lal")}
    for path in folders.values():
        path.mkdir()
    kx.compute_relevant_users(temp_dir=scratch, output_dir=str(folders["relevant"]),
                              matching_path=publisher["matching"], ss=spark, segments_path=publisher["segments"],
                              embeddings_path=publisher["embeddings"])
    relevant = str(folders["relevant"] / "relevant_users.parquet")
    overlap_dir = folders["overlap"]
    kx.overlap_basic(audiences_path=publisher["audiences"], matching_path=publisher["matching"],
                     output_dir=str(overlap_dir), temp_dir=scratch, add_noise=True, ss=spark)
    kx.overlap_statistics(output_dir=str(folder), overlap_dir=str(overlap_dir),
                          hide_absolute_values_from_insights=False)
    kx.compute_data_insights(output_dir=str(folders["insights"]), ss=spark, segments_path=publisher["segments"],
                             relevant_users_path=relevant, overlap_path=str(overlap_dir / "overlap.parquet"),
                             demographics_path=publisher["demographics"])
    attributes = dict(overlap_path=str(overlap_dir / "overlap.parquet"), demographics_path=publisher["demographics"],
                      segments_path=publisher["segments"], relevant_users_path=relevant, temp_dir=scratch, ss=spark)
    shoes = kx.audience.requested_audience_from_json({"target_ref": "shoes", "audiences": [SHOES]})
    kx.create_audience_user_list(requested_audience=shoes, output_dir=str(folders["list"]), **attributes)
    _estimate(kx, shoes, folders["list"])
    handed = folder / "activated"
    handed.mkdir()
    kx.get_activated_audience(requested_audience=shoes, audience_user_list_path=str(folders["list"] / "users.parquet"),
                              audiences_json_path=str(folder / "none.json"), temp_dir=scratch, output_dir=str(handed),
                              require_is_published=False, ss=spark)
    kx.prepare_training_data(temp_dir=scratch, output_dir=str(folders["training"]), ss=spark,
                             relevant_users_path=relevant, segments_file=publisher["segments"],
                             matching_file=publisher["matching"], embeddings_file=publisher["embeddings"],
                             demographics_file=publisher["demographics"], overlap_dir=str(overlap_dir))
    scored = _score(kx, folder, folders["list"], folders["training"])
    kx.get_lookalike_audience_statistics(scored_users_dir=str(scored), output_dir=str(scored))
    alike = kx.audience.requested_audience_from_json({"target_ref": "alike", "audiences": [LOOKALIKE]})
    kx.create_audience_user_list(requested_audience=alike, output_dir=str(folders["lal"]), scored_users_dir=str(scored),
                                 **attributes)
    _estimate(kx, alike, folders["lal"])
    _evaluate(kx, folder, overlap_dir, folders["training"])
    return folders


@pytest.fixture(scope="module")
def draws(publisher, spark, tmp_path_factory, monkeypatch_module):
    """Per version, the log of every draw of its computations; and the folders of the v13 room."""
    monkeypatch_module.setenv("RESULT_HASH_HASH", SECRET)
    logs = {}
    base = tmp_path_factory.mktemp("dl_room")
    with imported_package(ARCHIVES / "data_lab" / "kx_media_dcr_v13.tar.gz", base / "v13" / "pkg") as kx:
        logs["v13"] = DrawLog()
        logs["v13"].patch(kx.privacy)
        folders = _v13_room(kx, spark, publisher, base / "v13")
    with imported_package(ARCHIVES / "data_lab" / "kx_media_dcr_v15.tar.gz", base / "v15" / "pkg") as kx:
        logs["v15"] = DrawLog()
        logs["v15"].patch(kx.privacy)
        _score(kx, base / "v15", folders["list"], folders["training"])
        _evaluate(kx, base / "v15", folders["overlap"], folders["training"])
    return logs, folders


@pytest.fixture(scope="module")
def monkeypatch_module():
    with pytest.MonkeyPatch.context() as patch:
        yield patch


# Every figure the computations draw noise for: the overlap, the insights' audience, group and
# publisher counts, the sizes of user lists, the lookalike's seed and the seed users found at a
# reach, and the users a model's quality was measured on: the held-out seed users, and the users
# of the others' fold with each type's seeds among them, of which its held-out others are counted.
HELD_OUT_FIGURES = {"model_quality.test_set_positive_examples_size", "held_out.scope_users", "held_out.fold_seeds"}
DRAWN_FIGURES = {"overlap", "insights.count", "insights.addressable_users",
                 "audience_size", "lookalike.seed_users", "lookalike.reach.seed_users_found", *HELD_OUT_FIGURES}
# What the v15 run draws: the seed gate of the scoring and the held-out users of the evaluation.
V15_FIGURES = {"overlap", "lookalike.seed_users", *HELD_OUT_FIGURES}


@pytest.mark.parametrize("version,figures", [("v13", DRAWN_FIGURES), ("v15", V15_FIGURES)])
def test_no_noise_draw_serves_two_counts(publisher, draws, version, figures):
    logs, folders = draws
    matched = pd.read_parquet(folders["overlap"] / "overlap.parquet")
    shoes = set(matched.loc[matched["audience_type"] == "shoes", "user_id"])
    relevant = set(pd.read_parquet(folders["relevant"] / "relevant_users.parquet")["user_id"])
    segmented = set(pd.read_parquet(publisher["segments"])["user_id"])
    # Matched users that are not relevant, relevant ones without a segment row, and users matched
    # through a second id.
    assert shoes - relevant and (shoes & relevant) - segmented and {user(i) for i in range(20)} <= shoes
    logs[version].assert_no_shared_draw()
    assert logs[version].figures() >= figures


def test_every_published_figure_is_registered(draws):
    """Every figure the v13 computations published is one the registry holds for the data labs,
    and every registered figure of them is reached."""
    folders = draws[1]
    room = folders["overlap"].parent
    outputs = [*folders.values(), *(room / name for name in ("scored", "evaluation", "activated")), *room.glob("*.json")]
    check_published("data_lab", outputs, minimum_documents=5)
    # Every draw the computations took is of a figure the registry enters, and each one it enters
    # is drawn; v15's own scoring and evaluation draw only figures the registry enters.
    assert_drawn_as_entered("data_lab", draws[0]["v13"])
    assert all(registered_entered("data_lab", figure) for figure in drawn_counts(draws[0]["v15"], "data_lab"))


@pytest.mark.parametrize("version", ["v13", "v15"])
def test_the_scoring_of_one_seed_list_takes_the_draws_the_registry_enters(draws, tmp_path, version):
    """Each archive's own scoring of the one seed list "shoes" (v15 holds its users out its own
    way): its gate draws the seed list's users and the scored users once each, both of which
    hold the list's user, as many draws as the registry enters for one person of one list. (The
    statistics of the scored users and the evaluation's held-out counts are checked per archive
    in test_ab_entered_draws and test_ab_held_out_others.)"""
    folders = draws[1]
    with imported_package(ARCHIVES / "data_lab" / f"kx_media_dcr_{version}.tar.gz", tmp_path / "pkg") as kx:
        log = DrawLog()
        log.patch(kx.privacy)
        _score(kx, tmp_path, folders["list"], folders["training"])
    assert_entered("data_lab", log, ("lookalike.seed_users", "lookalike.scored_users"))
