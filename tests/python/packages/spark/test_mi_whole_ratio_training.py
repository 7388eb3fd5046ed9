"""An upload with one more id of nobody retrains afresh in the Spark media insights scoring (the
v5 archive; v4 ships the same scoring module), whatever the ratio of the seed to the scope's
other matchable users.

Balancing the classes draws a sample only where a class is scaled by a fraction or cut, and a
gradient-boosted or linear model at its defaults ignores its seed: where the seed and the other
matchable users stand in a whole ratio (1:1, 4:1, or ten and more to one) nothing was drawn, the
model was a fixed function of who matched, and C plus an id nobody holds scored every user as C
did, while C plus a member moved the scores: an exact membership test for whoever reads them.

The room's own scripts run one upload that holds, per ratio, the carrier C and C again under
another name (an exact re-upload, which must score and list as C does: the runs are
deterministic), and C plus an id of nobody and C plus a member, each beside a carrier of its
own: an id counts in at most two types of one upload, so each pair of types is a block of the
publisher's users copied under ids of their own, in a scope of their own (`whole_ratio_carriers`),
where the carrier stands in the ratio C does. The users carry embeddings, so every retraining moves
the scores. The scores are compared as the sorted values the list shows for the best-ranked users (at the
rank step; users tied on a score are ordered by a draw of the upload, so the order alone would
move without any retraining), the lists handed out as they are. The linear model, trained in the evaluation node
only, is checked on the package's scoring directly, beside the trees.
"""
import importlib
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from media_rooms import bounded_rooms, write_training
from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from bounded_uploads import types_of_rows  # noqa: E402
from membership import assert_membership_hidden, assert_no_pooled_equality_oracle  # noqa: E402
from whole_ratio_carriers import carried_population, own_carrier as _carrier, ratio_blocks  # noqa: E402
from whole_ratio_uploads import type_name as _type, whole_ratio_population  # noqa: E402

# The users that match no id are scored too: they leave the seed of over ten to one enough
# addressable users for a list at the reach.
USERS, MATCHABLE = 2_600, 2_200
# Seed sizes among the matchable users: 1:1, 4:1 and ten to one (2,000 to 200). A scope's other
# users are gated on its users' draw less the seed's, two draws: 200 others keep the gate of the
# ten to one seed clear of the minimum of 100 by five of their spreads.
RATIOS = {"one_to_one": 1_100, "four_to_one": 1_760, "over_ten": 2_000}
# A list's share of the publisher's users: each block adds its 2,600 users to them, so 2% of the
# nine blocks' users is about what 20% of one block's were (the list of a carrier).
REACH = 2
NODES = ["ingest_segments", "ingest_embeddings", "ingest_audiences", "ingest_matching", "compute_relevant_users",
         "overlap_basic", "prepare_training_data", "score_users", "persist_lookalike_audience_users"]
# No model evaluation: only the audience models, whose scores make the lists, are trained.
CONFIG = ('{"modelEvaluation":{"preScopeMerge":[],"postScopeMerge":[]},"enableDebugMode":false,'
          '"enableRetargeting":true,"enableInsights":true,"enableLookalike":true,'
          '"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":true}')


def _csv(rows) -> bytes:
    return "".join(",".join(str(v) for v in row) + "\n" for row in rows).encode()


def _scored_users(room) -> dict:
    """{type: (its users kept, in order, with their scores; how many of them are best-ranked)} of
    the room's scoring."""
    scoring = room.outputs["score_users"]
    kept = {}
    for entry in json.loads((scoring / "scored_users.json").read_text())["scored_users"]:
        users = pd.read_csv(scoring / entry["path"], header=None, names=["user_id", "score", "in_overlap"])
        kept[entry["audience_type"]] = (users, entry["num_top_users"])
    return kept


def _room(root: Path, population, blocks: list, nodes: list, listed=None):
    """The room run over one upload of the `blocks` ({type: ids of `population`} each, a block of
    copies of its users apiece), every id in at most two of its types."""
    carried = carried_population(population, blocks)
    files = {"segments": _csv(carried.segments), "matching": _csv(carried.matching),
             "embeddings": _csv(carried.embeddings)}
    rooms = bounded_rooms("v5", root, files, types_of_rows(carried.rows), nodes,
                          SANDBOX_RESULT_HASH, CONFIG, listed=listed)
    distinct = list({id(room): room for room in rooms.values()}.values())
    assert len(distinct) == 1
    return distinct[0]


@pytest.fixture(scope="module")
def scored(spark, tmp_path_factory):
    """{type: (the sorted scores of the best-ranked users its scoring kept, its list at the reach)}
    of one upload of, per ratio, a carrier of that many matchable users (leaning towards a high
    first embedding value) with its copy, and the carrier plus an id of nobody and the carrier
    plus a matchable user outside it, each beside the carrier in a block of its own."""
    population = whole_ratio_population(USERS, MATCHABLE, 2, 5, RATIOS)
    blocks = ratio_blocks(population, RATIOS)
    types = [name for block in blocks for name in block]
    room = _room(tmp_path_factory.mktemp("whole_ratio"), population, blocks, NODES,
                 {"activation_type": "lookalike", "reach": REACH, "exclude_seed_audience": False,
                  "is_published": False})
    # The best-ranked share's scores: which of the users tied on a score it keeps, and so the
    # rows kept after it, follow the drawn tie order.
    scores = {name: np.sort(users["score"].to_numpy()[:top]) for name, (users, top) in _scored_users(room).items()}
    persisted = room.outputs["persist_lookalike_audience_users"]
    lists = {entry["audience_type"]: (persisted / entry["users_file"]).read_text().split()
             for entry in json.loads((persisted / "activated_audience_users.json").read_text())["activated_audiences"]}
    assert set(scores) == set(lists) == set(types)
    return {name: (scores[name], lists[name]) for name in types}


@pytest.mark.parametrize("ratio", sorted(RATIOS))
def test_an_id_of_nobody_retrains_at_a_whole_ratio(scored, ratio):
    """The exact re-upload scores and lists as the carrier does; the carrier plus an id of nobody
    scores its users otherwise and lists others, as the carrier plus a member does. Where the
    carrier's best users all show one score (the seed of over ten to one saturates the trees near
    1), whether a retraining shows them all at it again is a matter of its draws, for a member as
    for an id of nobody: many targets of each kind judge that (`test_at_saturation_...`)."""
    (carrier, carrier_list), (copy, copy_list) = (scored[_type(ratio, variant)] for variant in ("carrier", "copy"))
    assert len(carrier_list) >= 100 and len(carrier) >= 100
    assert np.array_equal(copy, carrier) and copy_list == carrier_list, "an exact re-upload must score the same"
    for name in ("member", "nobody"):
        # Each target beside the carrier of its own block.
        (carrier, carrier_list), (scores, listed) = (scored[_carrier(_type(ratio, name))], scored[_type(ratio, name)])
        assert len(carrier_list) >= 100 and len(carrier) >= 100
        same = len(scores) == len(carrier) and np.array_equal(scores, carrier)
        # The list shows scores at the rank step: where the carrier's best-ranked users all show
        # one score, a retraining can move none of them by a step, and the list it hands out
        # still tells the retraining.
        assert not same or len(np.unique(carrier)) == 1, (name, "scored as the carrier")
        assert listed != carrier_list, (name, "listed as the carrier")


# Targets of each kind beside the saturated carrier.
SATURATED_TARGETS = 10


@pytest.fixture(scope="module")
def saturated(spark, tmp_path_factory):
    """([each member's], [each id of nobody's]) (its own carrier's fields, its fields) as the
    scoring shows them (None for a type it did not score): the sorted scores of the best-ranked
    users kept (those a list shows), their share at the top score, and the users kept in their
    order, of one upload of, for each of SATURATED_TARGETS matchable users outside the seed of
    over ten to one and as many ids of nobody, that seed and that seed plus the target, in a
    block of its own. No list is made: which reaches a type is offered is a figure of its own,
    drawn for each type."""
    population = whole_ratio_population(USERS, MATCHABLE, 2, 5, RATIOS)
    carrier = [m for m, name in population.rows if name == _type("over_ten", "carrier")]
    outside = sorted(set(f"mid{i}" for i in range(MATCHABLE)) - set(carrier))
    members = np.random.default_rng(23).choice(outside, size=SATURATED_TARGETS, replace=False).tolist()
    targets = {**{f"member_{k}": m for k, m in enumerate(members)},
               **{f"nobody_{k}": f"nobody-saturated-{k}" for k in range(SATURATED_TARGETS)}}
    blocks = [{_carrier(name): carrier, name: carrier + [target]} for name, target in targets.items()]
    room = _room(tmp_path_factory.mktemp("saturated"), population, blocks, NODES[:-1])
    shown = {}
    for name, (kept, top_users) in _scored_users(room).items():
        top = np.sort(kept["score"].to_numpy()[:top_users])
        shown[name] = {"scores": tuple(top.tolist()), "users": tuple(kept["user_id"]),
                       "at_the_top_score": float(np.mean(top == top.max()))}
    # A type whose noisy counts of seed and other users (200 others here) miss the minimum
    # learns no model and is not scored, by its own draws: a published outcome like the others.
    unscored = {"scores": None, "users": None, "at_the_top_score": None}
    assert set(shown) <= {name for block in blocks for name in block}
    pairs = {name: (shown.get(_carrier(name), unscored), shown.get(name, unscored)) for name in targets}
    return ([pairs[f"member_{k}"] for k in range(SATURATED_TARGETS)],
            [pairs[f"nobody_{k}"] for k in range(SATURATED_TARGETS)])


def test_at_saturation_members_and_ids_of_nobody_show_the_carriers_scores_alike(saturated):
    """At over ten to one the carrier's best users crowd at the top score; a retraining shows
    them all there again, or some a step below, by its draws. Neither being its carrier's shown
    scores nor the share at the top score tells C plus a member from C plus an id of nobody."""
    members, nobodies = saturated
    carriers = [carrier for carrier, _ in members + nobodies]
    print("at the top score:", [(c["at_the_top_score"], t["at_the_top_score"]) for c, t in members + nobodies])
    # The attack measures what it should: the best users' top step holds some of them (at a
    # step of 0.001 in score more than half crowded at 1.000; in log-odds they spread over a few
    # steps), and every target retrains (its users kept in another order than its carrier's).
    assert all(c["users"] is not None for c in carriers)
    assert all(0 < c["at_the_top_score"] < 1 and len(c["scores"]) >= 100 for c in carriers)
    for kind in (members, nobodies):
        scored = [(carrier, target) for carrier, target in kind if target["users"] is not None]
        assert len(scored) >= SATURATED_TARGETS - 3 and all(t["users"] != c["users"] for c, t in scored)
    assert_no_pooled_equality_oracle([({"scores": c["scores"]}, [{"scores": t["scores"]}], []) for c, t in members]
                                     + [({"scores": c["scores"]}, [], [{"scores": t["scores"]}]) for c, t in nobodies])

    def changes(kind):
        return [None if t["at_the_top_score"] is None else t["at_the_top_score"] - c["at_the_top_score"]
                for c, t in kind]

    assert_membership_hidden({"at_the_top_score": changes(members)}, {"at_the_top_score": changes(nobodies)},
                             minimum=SATURATED_TARGETS)


def _whole_ratio_training(folder, seeds: int, upload_total: str) -> None:
    """Training data of one scope of 1,000 matchable users with two embedding values, a type of
    `seeds` of them leaning on the first value, and its upload digest `upload_total`."""
    rng = np.random.default_rng(17)
    n = 1_000
    x = rng.normal(size=(n, 2))
    order = np.argsort(-(x[:, 0] + rng.normal(size=n)))
    label = np.zeros(n, dtype=int)
    label[order[:seeds]] = 1
    frame = pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "scope": "web", "matchable": 1,
                          "at_0": label, "e0": x[:, 0], "e1": x[:, 1]})
    write_training(folder, frame, feature_columns=["e0", "e1"], scopes=["web"], total_num_users_across_scopes=n,
                   audience_type_columns=[{"full_name": "shoes", "one_hot_column": "at_0", "number": 0,
                                           "upload": {"total": upload_total, "members": seeds + 1}}])


@pytest.mark.parametrize("kind", ["XGB", "LOGIT"])
def test_each_weighed_model_kind_retrains_for_another_upload(tmp_path, monkeypatch, kind):
    """The package's scoring of one training table at whole ratios (1:1 and 4:1 either way) for
    the same matched users: the same upload scores every user the same, an upload of other ids
    (one more that matches nobody: another digest) scores them otherwise, for the trees and the
    linear model alike."""
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    with imported_package(ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz", tmp_path / "kx"):
        score_users = importlib.import_module("kx_media_dcr.score_users")
        for seeds in (500, 800, 200):
            runs = {}
            for name, upload in (("first", "11"), ("again", "11"), ("nobody", "12")):
                training, out = tmp_path / f"training_{seeds}_{name}", tmp_path / f"out_{seeds}_{name}"
                _whole_ratio_training(training, seeds, upload)
                out.mkdir()
                score_users.score_users(output_dir=str(out), training_data_dir_path=str(training),
                                        model_types=[score_users.ModelType(kind)], top_x_ratio=1.0)
                runs[name] = pd.read_csv(out / f"scored-users_{kind.lower()}_audience-0.csv", header=None,
                                         names=["user_id", "score", "in_overlap"]).set_index("user_id")["score"]
            first = runs["first"]
            assert len(first) == 1_000
            pd.testing.assert_series_equal(runs["again"], first)
            assert not np.allclose(runs["nobody"].loc[first.index].to_numpy(), first.to_numpy()), (kind, seeds)
