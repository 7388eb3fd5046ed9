"""A scoring's output whose one audience type has a good model and a published quality, for the
checks of what a room that hides absolute values withholds: shown, the quality gives the seed's
share of the held-out users back (`seed_share`); hidden, nothing but its areas."""
import json
import math

import numpy as np
import pandas as pd


def held_out_room(tmp_path, seeds: int, users: int):
    """A scoring's output with one offered type whose held-out users (a fifth of `users`, of
    them a fifth of the `seeds`) a good model ranks, and its published quality, the held-out
    counts beside each curve; the share of seed users among them is `seeds / users`."""
    rng = np.random.default_rng(37)
    n, positives = users // 5, seeds // 5
    labels = np.zeros(n, dtype=int)
    labels[rng.choice(n, size=positives, replace=False)] = 1
    scores = np.round(np.clip(labels * 0.5 + rng.normal(0.3, 0.15, n), 0, 1), 3)
    order = np.lexsort((rng.permutation(n), -scores))
    pd.DataFrame({"score": scores[order], "label": labels[order]}).to_csv(tmp_path / "test.csv", header=False,
                                                                          index=False)
    (tmp_path / "seeds.csv").write_text("".join(f"s{i}\n" for i in range(seeds)))
    (tmp_path / "scored.csv").write_text("".join(f"u{i},0.5,0\n" for i in range(users * 3 // 10)))
    grid = [k / 100 for k in range(101)]
    # The held-out counts as the scorings that publish them beside a curve do: shown, the
    # held-out seed users give the seed size back at once.
    held_out = {"test_set_size": n, "test_set_positive_examples_size": positives}
    quality = {"pre_merge": {"roc_curve": [{"scope": "a", "data": {"fpr": grid, "tpr": grid, "auc": 0.8,
                                                                    **held_out}}]},
               "post_merge": {"roc_curve": {"data": {"fpr": grid, "tpr": grid, "auc": 0.8, **held_out}},
                              "jaccard": {"data": {"scores": [{"score": 0.2, "threshold": t} for t in grid]}},
                              "distance_to_embedding": {"data": {"rolling_full": [0.1] * 100,
                                                                 "rolling_hundred": [0.1] * 100}}},
               "sample_size": {"a": 4000}}
    entry = {"audience_type": "t", "model_name": "XGB", "path": "scored.csv", "seed_users_path": "seeds.csv",
             "test_set_path": "test.csv", "test_set_size": n, "num_users": users * 3 // 10,
             "num_audience_users_in_overlap": 0, "num_scored_users": users, "num_top_users": users * 3 // 10,
             "publisher_population_size": users, "model_quality": quality,
             "upload": {"total": "1", "members": seeds},
             # The scoring's record of the merged held-out others' noisy count, here the exact one.
             "held_out_others": n - positives, "held_out_others_draws": 2}
    (tmp_path / "scored_users.json").write_text(json.dumps({"scored_users": [entry], "model_names": ["XGB"],
                                                            "audience_types": ["t"], "publisher_data": {
                                                                "training": {"total": "7", "rows": users}}}))


def seed_share(curve) -> float:
    """The seed users' share p of the held-out users as a curve at the fixed grid gives it back:
    at the grid's share r, r = p tpr + (1 - p) fpr, solved by least squares."""
    r = np.arange(101) / 100
    fpr, tpr = np.asarray(curve["fpr"]), np.asarray(curve["tpr"])
    return float(np.dot(tpr - fpr, r - fpr) / np.dot(tpr - fpr, tpr - fpr))


# The share of the users an evaluation holds out: with the held-out seed users it gives the seed
# (or overlap) size back.
HELD_OUT_SHARE = 1 / 5
# No published figure may give the withheld size back this close.
WITHIN = 0.25


def seed_size_estimates(data, users: int) -> dict:
    """Every estimate of the seed (or overlap) size that one published evaluation (`data`, its
    figures) gives a requester who knows the publisher's `users` and the held-out share: from
    the held-out seed users, from their share of the held-out users, and from the curve's rates
    at the fixed grid (`seed_share`). Figures that are null give none."""
    estimates = {}
    if not isinstance(data, dict):
        return estimates
    size, positives = data.get("test_set_size"), data.get("test_set_positive_examples_size")
    if positives is not None:
        estimates["held-out seed users"] = positives / HELD_OUT_SHARE
        if size:
            estimates["held-out seed share"] = positives / size * users
    fpr, tpr = data.get("fpr"), data.get("tpr")
    if fpr and tpr and len(fpr) == len(tpr) == 101:
        estimates["curve"] = seed_share(data) * users
    return estimates


def sizes_given_back(data, users: int, true_size: int) -> dict:
    """The estimates of `seed_size_estimates` within WITHIN of the true size."""
    return {name: estimate for name, estimate in seed_size_estimates(data, users).items()
            if abs(estimate - true_size) <= WITHIN * true_size}


# The keys under which a room that shows absolute values publishes a size that its hiding twin
# withholds: the overlap's sizes, the publisher's total and the seed audience's size.
HIDDEN_SIZE_KEYS = ("advertiser_size", "overlap_size", "total_publisher", "seed_audience_size")
# The offers whose size is the overlap's draw, or the publisher's users less it, by kind.
SIZED_OFFERS = ("retarget", "exclusion_targeting")
# A withheld size this small can turn up anywhere by chance (a reach, a row's count).
SMALLEST_WITHHELD = 20


def room_documents(room: str, outputs) -> dict:
    """{file: its JSON} of every JSON file the nodes of a run room of kind `room` wrote
    (`outputs`, node -> output folder), but the records only the nodes after them read (the
    registry's INTERNAL)."""
    from published_keys import published_documents, registry

    internal = registry().INTERNAL.get(room, {})
    return {str(path): json.loads(path.read_text()) for path in published_documents(outputs.values())
            if path.name not in internal}


def _walk(value, path=()):
    """(path, key, value, the object holding it) of every member of a JSON value."""
    if isinstance(value, dict):
        for key, member in value.items():
            yield path, key, member, value
            yield from _walk(member, path + (key,))
    elif isinstance(value, list):
        for index, member in enumerate(value):
            yield from _walk(member, path + (index,))


def _sized_offer(path, holder) -> bool:
    return any(part in SIZED_OFFERS for part in path if isinstance(part, str)) or \
        holder.get("activation_type") in SIZED_OFFERS


def withheld_sizes(shown_documents: dict) -> dict:
    """{size: [where]} of every size a room that shows absolute values publishes and its hiding
    twin must withhold: those under HIDDEN_SIZE_KEYS, and the sizes of the retargeting and
    exclusion-targeting offers."""
    sizes = {}
    for name, document in shown_documents.items():
        for path, key, value, holder in _walk(document):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < SMALLEST_WITHHELD:
                continue
            if key in HIDDEN_SIZE_KEYS or (key == "size" and _sized_offer(path, holder)):
                kind = f" ({holder['activation_type']})" if "activation_type" in holder else ""
                sizes.setdefault(int(value), []).append(f"{name}: {'.'.join(map(str, path + (key,)))}{kind}")
    return sizes


def sizes_published(hidden_documents: dict, withheld: dict) -> list:
    """Where a hiding room's documents publish a size its showing twin states and it withholds
    (`withheld_sizes`), as any number equal to one; and every key of HIDDEN_SIZE_KEYS, or size of
    a retargeting or exclusion-targeting offer, that holds anything but null."""
    found = []
    for name, document in hidden_documents.items():
        for path, key, value, holder in _walk(document):
            where = f"{name}: {'.'.join(map(str, path + (key,)))}"
            if (key in HIDDEN_SIZE_KEYS or (key == "size" and _sized_offer(path, holder))) and value is not None:
                found.append(f"{where} = {value!r}")
            elif not isinstance(value, bool) and isinstance(value, (int, float)) and math.isfinite(value) \
                    and value == int(value) and int(value) in withheld:
                found.append(f"{where} = {value!r}, as {withheld[int(value)][0]}")
    return found
