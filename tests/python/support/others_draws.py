"""A person whom no type of an upload holds, the gates on the types' other users and the
counts of their held-out others.

A scope learns a model of a type only where the type's seed and its other users both reach a
minimum (AB's scoring likewise, for a seed list), each decided on a noisy count. The count of
the other users used to be drawn per type, keyed by the type's upload: a person of the
publisher's data whom no type held entered it once per type and scope, up to the 1,000 types of
one upload and again in every near-copy upload, each a fresh draw of a count that person moves.
Now the other users are the group's users drawn once for the publisher's data (keyed by that
data and the group alone, so every type and upload reads the same draw) less the type's noisy
seed count.

`assert_others_drawn_once(log, groups, datasets)` reads a `noise_draws.DrawLog` of a lineage's
own room run that gated several types (or seed lists) on the same groups: per secret, the draws
the other users start from number at most one per group and publisher data, while the seeds'
gates drew a key per type, more than that (so the run did gate many types: the check cannot
pass on a run of one). A draw of the other users keyed by the type, the fault, fails it.
"""
from typing import Dict, Iterable, Set

# The figures of a group's users that the gates on the other users start from.
USERS_FIGURES = ("lookalike.scope_users", "lookalike.scored_users")
# The seeds' own gate figures: one draw per type (or seed list) and group.
SEED_FIGURES = ("lookalike.scope_seed", "lookalike.seed_users")


def _keys_by_secret(log, figures: Iterable[str]) -> Dict[str, Set[str]]:
    keys: Dict[str, Set[str]] = {}
    for secret, figure, key in log.draws:
        if figure in figures:
            keys.setdefault(secret, set()).add(key)
    return keys


def assert_others_drawn_once(log, groups: int, datasets: int = 1) -> None:
    """Per secret of the run: at most `groups` x `datasets` draws of the groups' users (one per
    scope, or per scored table, and publisher data), and more draws of the seeds' gates than
    that."""
    users, seeds = _keys_by_secret(log, USERS_FIGURES), _keys_by_secret(log, SEED_FIGURES)
    assert users, "no gate on the other users was drawn"
    for secret, keys in users.items():
        assert len(keys) <= groups * datasets, (
            f"the other users were drawn {len(keys)} times under secret {secret} for {groups} groups of"
            f" {datasets} publisher data: a draw per type, which a person of no type enters in every type")
        assert len(seeds.get(secret, ())) > len(keys), (
            f"the run gated {len(seeds.get(secret, ()))} seeds on {len(keys)} draws of the users: too few"
            " types to tell a draw per group from a draw per type")


# The held-out others' counts: the users of the others' fold, drawn for the publisher's data
# once per scope (or held-out table) before the merge and once per home scope after it; the
# types' seeds among them, drawn per type.
HELD_OUT_USERS_FIGURES = ("held_out.scope_users", "held_out.home_users")
HELD_OUT_SEEDS_FIGURE = "held_out.fold_seeds"
# The per-type draws of the held-out others that the figures above replace.
PER_TYPE_OTHERS_FIGURES = ("model_quality.test_set_negative_examples_size",
                           "model_quality.test_set_other_examples_size")


def assert_held_out_drawn_once(log, groups: int, datasets: int = 1) -> None:
    """Per secret of the run: each figure of the held-out others' users drawn at most `groups` x
    `datasets` times (one per scope, or held-out table, and publisher data), more draws of the
    types' seeds among them than that (so the run evaluated many types), and no per-type draw of
    the held-out others at all."""
    stale = sorted({figure for _, figure, _ in log.draws if figure in PER_TYPE_OTHERS_FIGURES})
    assert not stale, f"the held-out others were drawn per type: {stale}"
    seeds = _keys_by_secret(log, (HELD_OUT_SEEDS_FIGURE,))
    assert seeds, "no held-out others were counted"
    for figure in HELD_OUT_USERS_FIGURES:
        for secret, keys in _keys_by_secret(log, (figure,)).items():
            assert len(keys) <= groups * datasets, (
                f"{figure} was drawn {len(keys)} times under secret {secret} for {groups} groups of {datasets}"
                " publisher data: a draw per type, which a person of no type enters in every type")
            assert len(seeds.get(secret, ())) > len(keys), (
                f"the run counted {len(seeds.get(secret, ()))} types' held-out seeds on {len(keys)} draws of"
                f" {figure}: too few types to tell a draw per group from a draw per type")
