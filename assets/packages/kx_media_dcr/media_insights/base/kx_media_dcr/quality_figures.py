"""Model-quality results (ROC curves, AUC, Jaccard, test-set sizes, points per reach) as
published.

They are derived from user counts too. The held-out seed users are chosen by a hash of their id
keyed with the task's secret and the type's upload, so a requester cannot tell which of its
users were held out; the other held-out users by a hash keyed with the secret alone, the same in
every type and upload, so their counts are figures of the publisher's data, drawn once.
Every quality figure of an audience type is published only when the noisy counts of its
held-out seed users ("model_quality.test_set_positive_examples_size") and of its other
held-out users (drawn for the publisher's data, "held_out.scope_users" or "held_out.home_users",
less the type's seeds among them, see `privacy.noisy_held_out_others`) both reach the minimum: a
rate is then a multiple of 1/P or 1/N for P and N of at least about the minimum, which
rounding (to hundredths, or to the step below) does not give back. Otherwise the type's quality is null. Counts carry
the noise of their own figure ("model_quality.<field>") drawn for the type's key (what the
requester uploaded for it), never for the users they count, and are hidden below the minimum.

Where the held-out users change from one upload of a type to the next, a rate is a share of a
fresh sample, and one user moves it by far less than that sample's spread; but a rate of
exactly 0 or 1 (every held-out seed user selected, say) has no spread, and one user more or
fewer among P held-out users moves it by 1/P. `rate_step` gives a step to round a curve's rates
to that is at least twice that move, judged on the noisy held-out counts, so the move never
survives the rounding.

Every ranking of held-out users takes the one order of the privacy module (`ranked_order`):
best first, users of equal score by a keyed draw (`tie_order`). A published curve has its points
on the fixed grid `CURVE_REACHES` of shares of the ranked users (`roc_points`), and a point per
reach selects exactly its share of them, its threshold the rounded mean of the scores about the
cut (`reach_points`, `cut_score`).
"""
import math
from fractions import Fraction
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .error import MediaDcrError

from .privacy import (CURVE_REACHES, HIDDEN_QUALITY_FIELDS, HIDDEN_QUALITY_GROUPS, QUALITY_MINIMUM,  # noqa: F401
                      RATE_DIGITS, STEP_MARGIN_SCALES, FigureNoise, cut_score, hidden_entry, hidden_evaluation,
                      hidden_evaluations, hide_below, published_area, published_curve, published_rate, published_roc_curve,
                      rank_users, ranked_order, reach_count, roc_points, shown, summed_scale, tie_order)
from .privacy import rate_step as count_step

MODEL_QUALITY_MINIMUM = QUALITY_MINIMUM
POSITIVES_FIGURE = "model_quality.test_set_positive_examples_size"


def _held_out_counts(noise: FigureNoise, key, positives: int, others: int) -> List[int]:
    """The noisy counts of the held-out seed users, drawn for the group's key as `quality_shown`
    draws them, and of the other held-out users (`others`, already noisy: drawn for the
    publisher's data, `privacy.noisy_held_out_others` or `noisy_merged_others`)."""
    return [noise.count(POSITIVES_FIGURE, key, int(positives)), int(others)]


def rate_step(noise: FigureNoise, key, positives: int, others: int, others_draws: int = 2) -> float:
    """The step a curve's rates (its points, the points per reach, the AUC, the Jaccard scores)
    are rounded to: the coarser of the privacy rule's steps (`privacy.rate_step`) for the noisy
    count of the held-out seed users (its own figure, drawn for the group's key as
    `quality_shown` draws it) and for the noisy count of the other held-out users (`others`,
    the sum of `others_draws` draws, whose margin reads their summed spread). One user more or
    fewer among them moves a rate by at most one over the smaller exact count, under half the
    step; where the held-out users differ from upload to upload, this is what keeps a rate of
    exactly 0 or 1 from telling one user."""
    seeds, others = _held_out_counts(noise, key, positives, others)
    return max(count_step(seeds, noise.scale, MODEL_QUALITY_MINIMUM),
               count_step(others, summed_scale(noise.scale, others_draws), MODEL_QUALITY_MINIMUM))


def published_quality_count(noise: FigureNoise, field: str, group, value,
                            minimum: int = MODEL_QUALITY_MINIMUM) -> Optional[int]:
    """A count of a model-quality result: the noise of figure "model_quality.<field>" for the
    group's key, null where the noisy count is under the minimum. A count of nobody is drawn
    like any other."""
    return hide_below(noise.count("model_quality." + field, group, value), minimum)


def published_held_out_size(noise: FigureNoise, key, positives: int, others: int,
                            minimum: int = MODEL_QUALITY_MINIMUM) -> Optional[int]:
    """The published held-out size: the noisy held-out seed count (drawn for the group's key)
    plus the noisy held-out others (`privacy.noisy_held_out_others` or `noisy_merged_others`),
    no draw of its own; null below the minimum."""
    return hide_below(noise.count(POSITIVES_FIGURE, key, int(positives)) + int(others), minimum)


def recorded_held_out_others(entry: Dict[str, Any]) -> Tuple[int, int]:
    """The scoring's record of the noisy count of a type's merged held-out others and the draws
    it sums (`HELD_OUT_OTHERS`, `HELD_OUT_OTHERS_DRAWS`), which the offers' steps read as the
    scoring's did; a scored entry that kept held-out users without it is refused."""
    others, draws = entry.get(HELD_OUT_OTHERS), entry.get(HELD_OUT_OTHERS_DRAWS)
    if not all(isinstance(value, int) and not isinstance(value, bool) for value in (others, draws)) or draws < 1:
        raise MediaDcrError.from_safe("The scored users do not record their held-out users' counts")
    return others, draws


def published_evaluation(data: dict, noise: FigureNoise, groups: Optional[dict] = None,
                         step: Optional[float] = None) -> dict:
    """One evaluation's result as published: the ROC curve's rates (its points on the fixed grid
    of `roc_points`) rounded, every point kept (`published_curve`), its AUC the area under those
    published points (`published_area`), each Jaccard score rounded (to hundredths, or to
    `step`), and each count named in `groups` ({field: key of the group it counts}) noised and
    hidden below the minimum. Distances stay as they are; no field is added or left out."""
    result = dict(data)
    curve = isinstance(data.get("fpr"), list) and isinstance(data.get("tpr"), list)
    if curve:
        result.update(published_curve(data["fpr"], data["tpr"], step))
    if "auc" in data:
        result["auc"] = published_area(result["fpr"], result["tpr"], step) if curve else published_rate(data["auc"], step)
    if isinstance(data.get("scores"), list):
        result["scores"] = [{**point, "score": published_rate(point.get("score"), step)} for point in data["scores"]]
    for field, group in (groups or {}).items():
        if field in data:
            result[field] = published_quality_count(noise, field, group, data[field])
    return result


def quality_shown(noise: FigureNoise, key, positives: int, others: int,
                  minimum: int = MODEL_QUALITY_MINIMUM) -> bool:
    """Whether the quality figures of held-out users may be published: the noisy count of the
    held-out seed users, drawn for the type's key, and the noisy count of the other held-out
    users (`others`, drawn for the publisher's data) both reach the minimum; a count of nobody
    is drawn like any other, and decides on its draw."""
    return all(shown(count, minimum) for count in _held_out_counts(noise, key, positives, others))


def reach_points(scores: Sequence[float], labels: Sequence[int], reaches: Sequence[float],
                 step: Optional[float] = None, *, ties) -> List[Optional[Dict[str, Any]]]:
    """The point of the held-out users' ROC curve for each reach (a percentage of them), chosen
    by rank: with the n users ranked best first (`ranked_order`, users of equal score by their
    drawn tie keys `ties`, see `privacy.tie_order`), the reach r selects exactly the top
    ceil(r n / 100) of them (at least one, `reach_count`), as a lookalike list holds exactly its
    size of the scored users in their drawn order. The point gives the share of the seed users
    selected ("tpr") and of the other users ("fpr"), rounded as the curve's rates are (to
    `step`, see `published_rate`), and the threshold read as a rate is (`cut_score`), as
    "score". A block of users tied at the cut then moves no rate by its size, and users
    crossing a gap in the scores at the cut (one training row more can lift a few, or a whole
    tied block) move the threshold by no more than they move a rate: one member's row, which
    an id of nobody's cannot be, shows in neither.
    None for every reach when the users are not of both kinds. Costs one sort."""
    scores = np.asarray(scores, dtype=float)
    labels = np.asarray(labels).astype(int)
    n = len(scores)
    positives = int(labels.sum())
    if n == 0 or positives in (0, n):
        return [None for _ in reaches]
    order = ranked_order(scores, ties)
    ranked = scores[order]
    selected_positives = np.cumsum(labels[order])
    points = []
    for reach in reaches:
        top = max(reach_count(reach, n), 1)
        tp = int(selected_positives[top - 1])
        points.append({"roc_curve": {"tpr": published_rate(tp / positives, step),
                                     "fpr": published_rate((top - tp) / (n - positives), step),
                                     "score": cut_score(ranked, top, step)}})
    return points


def written_ranking(users: int) -> np.ndarray:
    """The tie keys of held-out users read back from the file the scoring wrote them to: their
    rows' places. The scoring writes them ranked (best first, users of equal score in its drawn
    order, `tie_order`), so ranking by score and these keys is that drawn ranking again."""
    return np.arange(users, dtype=np.int64)


def offer_quality(scores: Sequence[float], labels: Sequence[int], reaches: Sequence[float], step: Optional[float],
                  counts: Dict[str, Any], hidden: bool = False
                  ) -> Tuple[Dict[str, Any], List[Optional[Dict[str, Any]]]]:
    """(The quality of a lookalike offer, its points per reach) from the held-out users' scores
    and labels as the scoring wrote them (`written_ranking`): the ROC curve at its fixed grid,
    each point with its share of the ranked users in percent ("reach"), rates rounded to `step`
    (`published_roc_curve`), with the area under those points (`published_area`, as the
    scoring's evaluation of the same users published it) and the held-out `counts` as
    published; and
    the point of each reach on offer (`reach_points`). Where the room hides absolute values
    (`hidden`) the curve is published as `hidden_evaluation` gives it and no reach has a point."""
    ties = written_ranking(len(scores))
    points = published_roc_curve(scores, labels, ties, step, with_reach=True)
    curve = {"auc": published_area(points["fpr"], points["tpr"], step), **points, **counts}
    if hidden:
        return {"roc_curve": hidden_evaluation(curve)}, [None] * len(reaches)
    return {"roc_curve": curve}, reach_points(scores, labels, reaches, step, ties=ties)


# The scored entry's record of the noisy count of the merged held-out others and the draws it
# sums, which the offers' steps read (`rate_step`) as the scoring did.
HELD_OUT_OTHERS = "held_out_others"
HELD_OUT_OTHERS_DRAWS = "held_out_others_draws"
# Beside the scored users of a type: how many users the scoring ranked (the users of the scopes
# that learned a model, the publisher's data) and how many of the best-ranked it keeps.
SCORED_COUNT = "num_scored_users"
TOP_COUNT = "num_top_users"
# What an offer adds to a scored entry: its addressable users, from published values only.
OFFERED_ADDRESSABLE = "offered_addressable"
# The addressable users leave the seed's noisy size this many noise scales short of the scored
# users: the lists without the seed that the offer lists then hold the users it states unless
# the draw was that far below the exact seed (once in some 40,000 draws), and such a list is
# refused rather than handed out shorter.
OFFER_MARGIN_SCALES = STEP_MARGIN_SCALES


def offered_addressable(entry: Dict[str, Any], noisy_seed: int, noise: FigureNoise,
                        hidden: bool = False) -> Dict[str, Any]:
    """The scored entry with its offer's addressable users (`OFFERED_ADDRESSABLE`), taken from
    published values only: the best-ranked users it keeps (a share of its scored users, both the
    publisher's data) less the seed users among them, as min(kept, scored - noisy seed -
    margin), with the seed's noisy size the draw its published size is. The exact number of
    seed users among the best-ranked plays no part: where the seed covers most of the scored
    users, the exact figure would be scored less the seed, one less for each member added.
    Where the room hides absolute values (`hidden`), the seed's noisy size is not published, and
    the addressable users are cut down to a whole percentage of the publisher population
    (`whole_percent_below`): the offer then states what its reaches state (the largest reach on
    offer), and the withheld size cannot be computed back from it."""
    scored, top = entry.get(SCORED_COUNT), entry.get(TOP_COUNT)
    if not isinstance(scored, int) or not isinstance(top, int):
        raise MediaDcrError.from_safe("The scored users do not say how many users were ranked")
    margin = int(math.ceil(OFFER_MARGIN_SCALES * noise.scale)) if noise.enabled else 0
    addressable = max(0, min(top, scored - int(noisy_seed) - margin))
    if hidden:
        addressable = whole_percent_below(addressable, entry.get("publisher_population_size"))
    return {**entry, OFFERED_ADDRESSABLE: addressable}


def whole_percent_below(users: int, population) -> int:
    """The users of the largest whole percentage of the population that `users` reach (0 without
    a population): floor(population * floor(100 * users / population) / 100)."""
    if not isinstance(population, int) or population <= 0:
        return 0
    return population * (100 * min(users, population) // population) // 100


def offer_ratio(entry: Dict[str, Any]) -> Tuple[int, Fraction]:
    """(addressable users, their share of the publisher population, exact) of a scored entry on
    offer (`offered_addressable`)."""
    addressable = entry.get(OFFERED_ADDRESSABLE)
    if not isinstance(addressable, int):
        raise MediaDcrError.from_safe("The lookalike offer of a scored audience is not known")
    population = entry["publisher_population_size"]
    return addressable, (Fraction(addressable, population) if population else Fraction(0))


def reach_size(addressable: int, ratio: Fraction, reach: float) -> int:
    """The number of users of the lookalike audience at the reach: that share of the publisher
    population, never more than the addressable users. The offer states it and the list holds
    it (the largest reach, its share rounded up, would otherwise state more users than exist).
    The whole part is taken in exact arithmetic: in floating point 6% of 3,000 users is
    179.99..., one user short."""
    if ratio <= 0:
        return 0
    return min(int(Fraction(reach) / 100 / Fraction(ratio) * addressable), addressable)


def lookalike_offer(audience_type: str, addressable: int, ratio: float, reaches: Sequence[int],
                    points: Sequence[Optional[Dict[str, Any]]], seed_size: Optional[int],
                    quality: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    """A type's lookalike offer as the available audiences publish it: each reach on offer with
    its size (that share of the publisher population, taken from the addressable users) and the
    quality point chosen for it, then the type's addressable and seed sizes and its quality."""
    filtered = [{"audience_type": audience_type, "reach": reach,
                 "size": reach_size(addressable, ratio, reach), "quality": point}
                for reach, point in zip(reaches, points)]
    return {"audience_type": audience_type, "addressable_audience_size": addressable,
            "seed_audience_size": seed_size, "filtered_audiences": filtered, "quality": quality}


def hidden_quality(quality: Optional[Dict[str, Any]]) -> Optional[Dict[str, Any]]:
    """A type's published model quality (its evaluations before and after the merge, by name) as
    a room that hides absolute values publishes it (`hidden_evaluation`), the counts of
    HIDDEN_QUALITY_GROUPS null."""
    if not isinstance(quality, dict):
        return quality
    result = {}
    for part, value in quality.items():
        if part in HIDDEN_QUALITY_GROUPS:
            result[part] = None
        elif part == "pre_merge" and isinstance(value, dict):
            result[part] = {name: [hidden_entry(entry) for entry in entries] for name, entries in value.items()}
        elif part == "post_merge" and isinstance(value, dict):
            result[part] = hidden_evaluations(value)
        else:
            result[part] = value
    return result


def quality_hidden(quality: Optional[Dict[str, Any]]) -> bool:
    """Whether an evaluated type's quality is withheld: its evaluation of the merged held-out
    users, or of every scope when there is none, had too few held-out seed or other users."""
    if quality is None:
        return False
    post = quality.get("post_merge") or {}
    if post:
        return any(result.get("data") is None for result in post.values())
    pre = [result for results in (quality.get("pre_merge") or {}).values() for result in results]
    return bool(pre) and all(result.get("data") is None for result in pre)


def model_quality_report(scored: Dict[str, Any], by_model: bool, hidden: bool = False) -> Dict[str, Any]:
    """The model-quality report of a scoring's "scored_users.json": every audience type of the
    upload (grouped by model kind when `by_model` is set) with the same fields whether or not
    it got a model; the quality is null where the type got none or its seed's noisy size is
    under the minimum (an empty quality), so the list of types tells nothing of who is in the
    publisher's data. Where the room hides absolute values (`hidden`) each quality is published
    as `hidden_quality` gives it. None when the scoring evaluated nothing."""
    entries = scored["scored_users"]
    if any(entry.get("model_quality") is None for entry in entries):
        return None
    shown_as = hidden_quality if hidden else (lambda quality: quality)
    quality = {(entry["model_name"], entry["audience_type"]): shown_as(entry["model_quality"]) or None
               for entry in entries}
    kinds = scored.get("model_names") or sorted({name for name, _ in quality})
    types = scored.get("audience_types") or sorted({t for _, t in quality})
    by_kind = {kind: [{"audience_type": t, "model_quality": quality.get((kind, t))} for t in types] for kind in kinds}
    if by_model:
        return {"reports_by_model": [{"model_name": name, "reports_by_audience": reports}
                                     for name, reports in by_kind.items()]}
    return {"reports": [report for reports in by_kind.values() for report in reports]}
