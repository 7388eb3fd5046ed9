"""A model's quality as a room that hides absolute values publishes it.

Every figure that follows the users ranked at a share of them, and every count of the users
measured, is null (HIDDEN_QUALITY_FIELDS, HIDDEN_QUALITY_GROUPS); the area under the curve, which
tells nothing of the seed's share, is kept.
"""
from typing import Any, Dict, Optional


# What a room that hides absolute values withholds of a model's quality (null in its place): the
# counts of the users measured, and every figure that follows the users ranked at a share of
# them. At a share r of the held-out users the curve's rates give r = p tpr + (1 - p) fpr, so
# the seed's share p of them, and from the published population the withheld seed size, to
# within a few percent; the held-out counts give p (and, a fifth of the users being held out,
# the seed or overlap size) at once; a Jaccard score where everyone is selected is p itself, and
# the distances of the best-ranked users' embeddings turn where the seed users run out. The area
# under the curve, a share of pairs of a seed user and another user, tells nothing of p and is
# kept. Every lineage that publishes a model quality under a hiding setting applies this rule.
HIDDEN_QUALITY_FIELDS = ("fpr", "tpr", "reach", "scores", "rolling_full", "rolling_hundred", "test_set_size",
                         "test_set_positive_examples_size")
# Counts recorded beside an evaluation's figures (the users a sampled model learned from and
# was measured on), null too.
HIDDEN_QUALITY_GROUPS = ("sample_size",)


def hidden_evaluation(data: Optional[Dict[str, Any]]) -> Optional[Dict[str, Any]]:
    """One published evaluation (or offer curve) as a room that hides absolute values publishes
    it: every field of HIDDEN_QUALITY_FIELDS it has is null; the others are kept."""
    if not isinstance(data, dict):
        return data
    return {field: (None if field in HIDDEN_QUALITY_FIELDS else value) for field, value in data.items()}


def hidden_entry(entry: Any) -> Any:
    """One evaluation's entry ({"data": its figures, and what is recorded beside them}) as a room
    that hides absolute values publishes it: its figures as `hidden_evaluation` gives them, the
    counts of HIDDEN_QUALITY_GROUPS null."""
    if not isinstance(entry, dict):
        return entry
    hidden = {key: (None if key in HIDDEN_QUALITY_GROUPS else value) for key, value in entry.items()}
    if "data" in entry:
        hidden["data"] = hidden_evaluation(entry["data"])
    return hidden


def hidden_evaluations(evaluations: Any) -> Any:
    """A model's evaluations by name ({name: entry}) as a room that hides absolute values
    publishes them (`hidden_entry`); a null quality stays null."""
    if not isinstance(evaluations, dict):
        return evaluations
    return {name: hidden_entry(entry) for name, entry in evaluations.items()}
