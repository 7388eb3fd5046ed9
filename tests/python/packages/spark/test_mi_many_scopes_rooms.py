"""Many scopes of the publisher's data (`support/many_scopes_rooms.py`, 48 scopes of 900 users
of their own (`ROOM_SCOPES`), the embeddings a row per user and scope) through the media insights v5 room's own
scripts over its packed archive (v4 ships the same scoring and offer modules), read as the
advertiser reads it without download. Every scope holds nine users of C planted in the target's
half of its tied block, one fewer than the support a leaf needs, and a member is a user of that
half in every scope. The publisher's nodes run once; C plus each target is one upload, under two
secrets of this suite's own.

What the advertiser reads of a type's models without download is its offer: the points per
reach, each a cut of the held-out users ranked by their merged scores, with the shares of the
held-out seed users and of the others selected and the cut's "score" (the mean score of the 200
held-out users nearest the cut, to a hundredth), and the merged curve; the model quality report
holds the same merged curve, and a scope's own curve only where its held-out seed users and its
other held-out users both reach the quality minimum of 150, which a scope of 149 seeds never
does. The readouts are those of `many_scopes_rooms.OFFER_READOUTS`: the scores of the points
past the share of the users of first value 1 (all seeds, ranked first), whose cuts fall into the
blocks, at the blocks' top and inside them, summed, and the merged area, each read above and
below the median of every target's (the shares selected read only the one or two held-out
planted users of each scope, and told nothing even when a scope's own leaf tipped its block:
Fisher p 0.3 to 0.6 at 16 and at 48 scopes).

A seed's row trains and gates in at most `SCOPES_PER_SEED` of its scopes, and each held-out user
is judged in as many; the default run checks that of one upload of six scopes. With
PVL_MANY_SCOPES_ROOMS=1 the 80 uploads of each bound run (some 5 seconds each): members and ids
of nobody must be flagged alike with the bounds kept, and told apart with the scope bound and the
leaf bound lifted (`many_scopes_rooms.OFFER_BOUNDS`).

The bounds are lifted in the room's own package as each node imports it
(`package_patches.patched_on_import`): the nodes run in this process and import the package of
their archive afresh."""
import sys
from pathlib import Path

import pytest

from media_rooms import MediaRoom, PublisherRooms, audiences_parquet, csv_bytes

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import many_scopes_rooms as attack  # noqa: E402
from many_scopes_rooms import BOUNDS, COMPARED_SCOPES, OFFER_BOUNDS, STATED_SCOPES  # noqa: E402
from package_patches import patched_on_import  # noqa: E402

# Two secrets of this suite's own, each a fresh room of every target's upload.
SECRETS = ["7e57ab1e" * 8, "b0a710ad" * 8]
# The held-out users' evaluation of the merged scores, which the offers' points per reach read,
# and each scope's own, published where its held-out users reach the quality minimum.
CONFIG = ('{"modelEvaluation":{"preScopeMerge":["ROC_CURVE"],"postScopeMerge":["ROC_CURVE"]},"enableDebugMode":false,'
          '"enableRetargeting":false,"enableInsights":false,"enableLookalike":true,'
          '"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":false}')
# The scopes of the gated run, as the issue measured: the offers read the evaluation models, each
# learning from four folds of five of a scope's planted users, and add up what the member's row
# moves in every scope it trains in.
ROOM_SCOPES = 48


class Room(PublisherRooms):
    """The v5 rooms of the fixture's publisher (each user matched by "m" and its id, one segment
    row a user), a room an upload."""

    def __init__(self, fixture, root: Path):
        users = attack.users(fixture)
        files = {"embeddings": csv_bytes(attack.embeddings(fixture)), "segments": csv_bytes((u, "s0") for u in users),
                 "matching": csv_bytes((u, "m" + u) for u in users)}
        super().__init__("v5", root, files, CONFIG)
        self.fixture = fixture

    def upload(self, target, secret: str) -> MediaRoom:
        """The room of C plus `target` under `secret`, run to its available audiences."""
        rows = [(i if i.startswith("nobody") else "m" + i, audience) for i, audience in
                attack.upload_rows(self.fixture, target)]
        return self.run_upload(audiences_parquet(rows), secret)


@pytest.mark.parametrize("bound", sorted(BOUNDS))
def test_a_members_row_trains_in_at_most_the_stated_scopes_of_the_room(bound, tmp_path):
    """C plus a member, through the room: every scope learns the type, and the scopes whose
    models' training rows hold the member's are at most STATED_SCOPES (and at least one); the
    room offers the type with its points per reach. With the bound lifted, the member's row
    trains in every scope."""
    fixture = attack.fixture(scopes=COMPARED_SCOPES)
    member = fixture.members[0]
    trained, learned = [], set()

    def watch(scope_training):
        train_scope, balance = scope_training.train_scope, scope_training.balance

        def watched_scope(table, scope, *args, **kwargs):
            trained.append(scope)
            return train_scope(table, scope, *args, **kwargs)

        def watched_balance(seed, counterfactual, rng):
            # The seed rows a model of the scope being trained learns from.
            if member in set(seed["user_id"]):
                learned.add(trained[-1])
            return balance(seed, counterfactual, rng)
        scope_training.train_scope, scope_training.balance = watched_scope, watched_balance

    with patched_on_import({"kx_media_dcr.scope_training": watch, **BOUNDS[bound]}):
        room = Room(fixture, tmp_path).upload(member, SECRETS[0])
    offer = attack.lookalike_offer(room.outputs)
    assert sorted(trained) == fixture.scopes, trained
    for read in attack.OFFER_READOUTS.values():
        read(offer)
    if bound == "kept":
        assert 1 <= len(learned) <= STATED_SCOPES, sorted(learned)
    else:
        assert sorted(learned) == fixture.scopes, sorted(learned)


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    fixture = attack.fixture(scopes=ROOM_SCOPES)
    return fixture, Room(fixture, tmp_path_factory.mktemp("mi_many_scopes_rooms"))


@attack.gated
@pytest.mark.parametrize("bound", sorted(OFFER_BOUNDS))
def test_many_scopes_flag_members_and_ids_of_nobody_alike(many, bound):
    """C plus each target under each secret, read from the offer alone by every readout of
    `many_scopes_rooms.OFFER_READOUTS`, above and below the median of every target's. With the
    bounds kept, members and ids of nobody are flagged alike by each (one-sided Fisher p of at
    least TOLD_APART over both secrets' targets); with the scope bound and the leaf bound lifted,
    every scope's evaluation model learns from the member's row as the library fits it, and some
    readout tells the members apart. Every upload is offered with its points at every reach
    inside the blocks. (On a shared machine, run with OMP_NUM_THREADS=1: the boosted models'
    threads otherwise wait on each other.)"""
    fixture, room = many
    with patched_on_import(OFFER_BOUNDS[bound]):
        judged = attack.judge_offers(fixture, SECRETS, lambda secret, target: attack.lookalike_offer(
            room.upload(target, secret).outputs), f"v5 many-scopes rooms bound {bound}")
    attack.assert_offer_verdict(bound, judged)
