"""The sizes of lookalike audiences at their reaches that the media insights packages state in
their offer and hand out as lists: reach / 100 / the addressable share x the addressable users,
its whole part taken exactly, never above the addressable users; and the number of ranked users a
reach selects, ceil(reach x users / 100) (`privacy.reach_count`), in every lineage that cuts a
ranking at a reach."""
from typing import List

# (addressable users, publisher population, reach, the users of the audience at the reach):
# in floating point the whole part falls one short in the first seven (6% of 3,000 is
# 179.99... through an addressable share of 0.07).
EXACT_SIZES = [(210, 3000, 6, 180), (300, 3000, 1, 30), (300, 3000, 8, 240), (600, 3000, 15, 450),
               (600, 3000, 16, 480), (1500, 3000, 29, 870), (1000, 3000, 6, 180), (100, 3000, 4, 100),
               (0, 3000, 1, 0), (50, 0, 1, 0)]


def check_exact_sizes(figures, addressable_ratio, lookalike_size) -> None:
    """Each of EXACT_SIZES in the offer (`figures.lookalike_offer` of the package's
    `addressable_ratio`) and in the list (`lookalike_size`, at the reach as a whole number and
    as a float)."""
    for addressable, population, reach, expected in EXACT_SIZES:
        entry = {figures.OFFERED_ADDRESSABLE: addressable, "publisher_population_size": population}
        offer = figures.lookalike_offer("t", *addressable_ratio(entry), [reach], [None], None, None)
        assert offer["filtered_audiences"][0]["size"] == expected, (addressable, reach)
        assert lookalike_size(entry, reach) == lookalike_size(entry, float(reach)) == expected, (addressable, reach)


# (users ranked, reach, the users the reach selects: ceil(reach x users / 100)): the whole part
# of the float reach / 100 x users falls one short in each (29% of 100 is 28.999...; the others
# hold a fraction), and in the first two a size shown to the nearest hundred falls from 200 to
# 100 with it.
REACH_COUNTS = [(14950, 1, 150), (517, 29, 150), (100, 29, 29), (10, 5, 1), (2, 30, 1), (7, 100, 7)]


def marked_at_the_cut(users: int, count: int) -> List[int]:
    """Labels of `users` users in rank order, best first: 1 for the last user a cut of `count`
    keeps and for the first it leaves out (where there is one), 0 for every other: a cut of
    exactly `count` users holds one marked user, a cut of one fewer or one more does not."""
    labels = [0] * users
    for rank in (count - 1, count):
        if 0 <= rank < users:
            labels[rank] = 1
    return labels


def check_reach_counts(marked_selected) -> None:
    """Each of REACH_COUNTS: `marked_selected(labels, reach)`, the number of users marked in
    `labels` (in rank order, `marked_at_the_cut`) that a lineage selects at `reach`, is 1."""
    for users, reach, count in REACH_COUNTS:
        assert marked_selected(marked_at_the_cut(users, count), reach) == 1, (users, reach, count)


def check_statistics_reach_counts(statistics, round_audience_size) -> None:
    """`check_reach_counts` of the lookalike statistics of the audience revisions (their module
    `lookalike_audience_statistics`, its `reach_statistics`) without noise: the shown size at a
    reach is the exact count rounded as sizes are shown, and the share of the seed found is of
    the users of that count."""
    import numpy as np

    def marked_selected(labels, reach):
        labels = np.array(labels)
        users = len(labels)
        [row] = statistics.reach_statistics(np.linspace(1.0, 0.0, users), labels, np.arange(users), reaches=(reach,),
                                            positives=int(labels.sum()))
        assert row["audience_size"] == round_audience_size(-(-reach * users // 100)), (users, reach)
        return round(row["recall"] * labels.sum())

    check_reach_counts(marked_selected)


def check_list_reach_counts(spark, segmentation, audience_class) -> None:
    """`check_reach_counts` of the lookalike lists of the audience revisions (their module
    `segmentation`, its `lookalike_users`, and their class `Audience`): the list at a reach holds
    the candidates of that count, taken in the scoring's ranking."""
    seed = spark.createDataFrame([], "user_id string")

    def marked_selected(labels, reach):
        scored = spark.createDataFrame([(f"u{i:05d}", i) for i in range(len(labels))],
                                       f"user_id string, {segmentation.RANK} long")
        audience = audience_class("lookalike", "alike", source_ref="seed", reach=reach)
        users = {row.user_id for row in segmentation.lookalike_users(seed, audience, scored, "seed").collect()}
        return sum(1 for i, label in enumerate(labels) if label and f"u{i:05d}" in users)

    check_reach_counts(marked_selected)
