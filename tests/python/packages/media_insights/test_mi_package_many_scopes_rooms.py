"""Many scopes of the publisher's data (`support/many_scopes_rooms.py`, scopes of 900 users of
their own, the embeddings a row per user and scope) through the SQLite media insights v3 room's
own scripts over its packed archive, read as the advertiser reads it without download. Every
scope holds nine users of C planted in the target's half of its tied block, one fewer than the
support a leaf needs, and a member is a user of that half in every scope. The publisher's nodes
run once; C plus each target is one upload, under two secrets of this suite's own.

What the advertiser reads of a type's models without download is its offer and the model
quality report. The offer holds the points per reach, each a cut of the held-out users ranked
by their merged scores, with the shares of the held-out seed users and of the others selected
and the cut's "score" (the mean score of the users nearest the cut, at the curve's step), and
the merged curve; the scoring evaluates each scope too, but publishes none of its own curves.
The report's scoring evaluates the boosted, linear and nearest-neighbour models, each by its
merged curve alone (the default run checks that it shows no scope's own), rates only, at the
step the held-out counts admit. So the readouts are the offer's, as in the Spark room
(`many_scopes_rooms.OFFER_READOUTS`): the scores of the points at the blocks' top and inside
them, summed, and the merged area, each read above and below the median of every target's.

A seed's row trains and gates in at most `SCOPES_PER_SEED` of its scopes, and each held-out user
is judged in as many; the default run checks both of one upload of six scopes. With
PVL_MANY_SCOPES_ROOMS=1 the 80 uploads of each bound run: members and ids of nobody must be
flagged alike with the bounds kept, and told apart with the scope bound and the leaf bound lifted
(`many_scopes_rooms.OFFER_BOUNDS`).

The bounds are lifted in the room's own package as each node imports it
(`package_patches.patched_on_import`): the nodes run in this process and import the package of
their archive afresh."""
import collections
import json
import shutil
from pathlib import Path

import pytest

from mi_package_rooms import Room, room_config
import many_scopes_rooms as attack
from many_scopes_rooms import BOUNDS, COMPARED_SCOPES, OFFER_BOUNDS, STATED_SCOPES
from package_patches import patched_on_import

# Two secrets of this suite's own, each a fresh room of every target's upload.
SECRETS = ["5c0bed17" * 8, "d1ce0f17" * 8]
# The held-out users' evaluation of the merged scores, which the offers' points per reach read,
# and each scope's own, published where its held-out users reach the quality minimum.
EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}
# The nodes of the publisher's data alone, run once for every upload, and those of an upload.
PUBLISHER_NODES = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "compute_relevant_users"]
NODES = ["ingest_audiences", "ingest_matching", "overlap_basic", "prepare_training_data", "score_users",
         "compute_available_audiences"]
REPORT_NODES = ["score_users_for_model_evaluation", "retrieve_model_quality_report"]
# The model kinds the report's scoring evaluates.
REPORT_KINDS = ("XGB", "LOGIT", "KNN")
# The scopes of the gated run, as the Spark room's: a member tips fewer of the evaluation models'
# blocks (which learn from four folds of five of the planted users) than of the audience models'.
ROOM_SCOPES = 48


def _csv(rows) -> bytes:
    return "".join(",".join(map(str, row)) + "\n" for row in rows).encode()


class Rooms:
    """The v3 rooms of the fixture's publisher (each user matched by "m" and its id, one segment
    row and one age a user), its publisher's nodes run by the first upload and mounted in every
    other."""

    def __init__(self, fixture, root: Path):
        self.fixture, self.root, self.publisher, self.uploads = fixture, root, {}, 0
        users = attack.users(fixture)
        self.files = {"embeddings": _csv(attack.embeddings(fixture)), "segments": _csv((u, "s0") for u in users),
                      "demographics": _csv((u, "18-34", "f") for u in users),
                      "matching": _csv((u, "m" + u) for u in users)}

    def upload(self, target, secret: str, report: bool = False) -> Room:
        """The room of C plus `target` under `secret`, run to its available audiences (and its
        model quality report, with `report`)."""
        rows = [(i if i.startswith("nobody") else "m" + i, audience)
                for i, audience in attack.upload_rows(self.fixture, target)]
        room = Room("v3", self.root / f"upload{self.uploads}",
                    room_config("v3", retargeting=False, insights=False, model_evaluation=EVALUATION),
                    env={"RESULT_HASH_HASH": secret})
        self.uploads += 1
        room.files = dict(self.files, **{"audiences.csv": _csv(rows)})
        room.outputs.update(self.publisher)
        room.run_all([node for node in PUBLISHER_NODES + NODES + (REPORT_NODES if report else [])
                      if node not in room.outputs])
        self.publisher = {node: room.outputs[node] for node in PUBLISHER_NODES}
        return room

    def offer(self, target, secret: str) -> dict:
        """The type's offer of C plus `target` under `secret`; the upload's folder (some 40 MB
        at 48 scopes) is removed once read, but for the first's, which holds the publisher's
        nodes."""
        room = self.upload(target, secret)
        offer = attack.lookalike_offer(room.outputs)
        if self.uploads > 1:
            shutil.rmtree(room.root)
        return offer


def _scope_of(frame) -> str:
    """The scope of a scope's training frame: that of its own users (every other user, a member
    target, is in every scope)."""
    return next(user for user in frame["user_id"] if not user.startswith("member"))[:len("scope00")]


@pytest.mark.parametrize("bound", sorted(BOUNDS))
def test_a_members_row_trains_and_is_judged_in_at_most_the_stated_scopes_of_the_room(bound, tmp_path):
    """C plus a member, through the room: every scope learns the type; the scopes whose audience
    models' training rows hold the member's are at most STATED_SCOPES (and at least one), as
    are those whose evaluation models' rows do; every held-out user of many scopes (the members,
    the target among them where it is held out) is judged in at most STATED_SCOPES scopes' own
    figures. The room offers the type with its points per reach, and its model quality report
    withholds every scope's own curve. With the bound lifted, the member's row trains in every
    scope and a held-out member is judged in every scope."""
    fixture = attack.fixture(scopes=COMPARED_SCOPES)
    member = fixture.members[0]
    trained, learned, judged = [], collections.defaultdict(set), collections.defaultdict(set)

    def watch(score_users):
        train_scope_model, fit_model, judged_rows = (score_users.train_scope_model, score_users.fit_model,
                                                     score_users.judged_rows)
        current = {}

        def watched_scope(frame, label, features, model_type, rngs, hold_out, audience=True, *args, **kwargs):
            # A scope's fits: its audience model first (where the scoring trains one), then its
            # evaluation model.
            current.update(scope=_scope_of(frame), fits=["audience"] * bool(audience) + ["evaluation"] * bool(hold_out))
            trained.append(current["scope"])
            return train_scope_model(frame, label, features, model_type, rngs, hold_out, audience, *args, **kwargs)

        def watched_fit(frame, *args, **kwargs):
            fitted = fit_model(frame, *args, **kwargs)
            model = current["fits"].pop(0)
            if fitted is not None and member in set(fitted[1]):
                learned[model].add(current["scope"])
            return fitted

        def watched_judged(test, unjudged):
            mask = judged_rows(test, unjudged)
            for user in test["user_id"][mask]:
                judged[user].add(current["scope"])
            return mask
        score_users.train_scope_model, score_users.fit_model, score_users.judged_rows = (
            watched_scope, watched_fit, watched_judged)

    with patched_on_import({"kx_media_dcr.score_users": watch, **BOUNDS[bound]}):
        room = Rooms(fixture, tmp_path).upload(member, SECRETS[0], report=True)
    offer = attack.lookalike_offer(room.outputs)
    # The offer's scoring of boosted models, then the report's of each model kind, each through
    # every scope.
    assert trained == fixture.scopes * (1 + len(REPORT_KINDS)), trained
    # The offer has its points at every reach inside the blocks, the readouts of the gated run.
    for read in attack.OFFER_READOUTS.values():
        read(offer)
    report = json.loads((room.outputs["retrieve_model_quality_report"] / "model_quality.json").read_text())
    qualities = {model["model_name"]: entry["model_quality"] for model in report["reports_by_model"]
                 for entry in model["reports_by_audience"] if entry["audience_type"] == attack.AUDIENCE}
    # The report shows each kind's merged curve, and no scope's own.
    assert sorted(qualities) == sorted(REPORT_KINDS), report
    for quality in qualities.values():
        assert not quality["pre_merge"] and quality["post_merge"]["roc_curve"]["data"]["tpr"], quality
    many = {user: scopes for user, scopes in judged.items() if user in set(fixture.members)}
    assert many, "no held-out member to judge"
    if bound == "kept":
        assert 1 <= len(learned["audience"]) <= STATED_SCOPES, sorted(learned["audience"])
        assert len(learned["evaluation"]) <= STATED_SCOPES, sorted(learned["evaluation"])
        assert max(len(scopes) for scopes in many.values()) <= STATED_SCOPES, many
        # The target trains (or, held out, is judged) in the same scopes in both models.
        if member in many:
            assert not learned["evaluation"] and many[member] == learned["audience"], (many[member], learned)
        else:
            assert learned["evaluation"] == learned["audience"], learned
    else:
        assert sorted(learned["audience"]) == fixture.scopes, sorted(learned["audience"])
        assert all(sorted(scopes) == fixture.scopes for scopes in many.values()), many


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    fixture = attack.fixture(scopes=ROOM_SCOPES)
    return fixture, Rooms(fixture, tmp_path_factory.mktemp("mi_package_many_scopes_rooms"))


@attack.gated
@pytest.mark.parametrize("bound", sorted(OFFER_BOUNDS))
def test_many_scopes_flag_members_and_ids_of_nobody_alike(many, bound):
    """C plus each target under each secret, its offer read as the Spark room's suite reads it
    (`many_scopes_rooms.judge_offers`, every readout above and below the median): with the
    bounds kept none flags members more often than ids of nobody (p of at least TOLD_APART);
    with the scope bound and the leaf bound lifted, the member's row trains every scope's
    evaluation model as the library fits it, and one does. (On a shared machine, run with
    OMP_NUM_THREADS=1.)"""
    fixture, rooms = many
    with patched_on_import(OFFER_BOUNDS[bound]):
        judged = attack.judge_offers(fixture, SECRETS, lambda secret, target: rooms.offer(target, secret),
                                    f"v3 many-scopes rooms bound {bound}")
    attack.assert_offer_verdict(bound, judged)
