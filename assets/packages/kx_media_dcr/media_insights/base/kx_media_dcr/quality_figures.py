"""Model-quality results (ROC curves, AUC, Jaccard, test-set sizes) as published.

They are derived from user counts too: their rates are rounded, so that over a group of at
least the minimum they give back no exact count, and their counts carry the noise of their own
figure ("model_quality.<field>"), drawn for the users they count, and are hidden below the
minimum."""
import math
from typing import Any, Dict, Optional

from .privacy import FigureNoise, GroupDigest, clip_share, hide_below

MODEL_QUALITY_MINIMUM = 150
RATE_DIGITS = 2


def published_rate(value: Optional[float]) -> Optional[float]:
    """A rate of a model-quality result (a share of users, an AUC) within [0, 1], rounded to
    RATE_DIGITS places; missing stays missing."""
    share = clip_share(value)
    return share if share is None or math.isnan(share) else round(share, RATE_DIGITS)


def published_quality_count(noise: FigureNoise, field: str, group: Optional[GroupDigest], value,
                            minimum: int = MODEL_QUALITY_MINIMUM) -> Optional[int]:
    """A count of a model-quality result: the noise of figure "model_quality.<field>" for the
    users it counts, null below the minimum and for a group of nobody."""
    if not value:
        return None
    return hide_below(noise.count("model_quality." + field, group, value), minimum)


def published_evaluation(data: dict, noise: FigureNoise, groups: Optional[dict] = None) -> dict:
    """One evaluation's result as published: the ROC curve's rates and its AUC rounded, each
    Jaccard score rounded, and each count named in `groups` ({field: digest of the users it
    counts}) noised and hidden below the minimum. Thresholds and distances stay as they are;
    no point and no field is added or left out."""
    result = dict(data)
    for key in ("fpr", "tpr"):
        if isinstance(data.get(key), list):
            result[key] = [published_rate(v) for v in data[key]]
    if "auc" in data:
        result["auc"] = published_rate(data["auc"])
    if isinstance(data.get("scores"), list):
        result["scores"] = [{**point, "score": published_rate(point.get("score"))} for point in data["scores"]]
    for field, group in (groups or {}).items():
        if field in data:
            result[field] = published_quality_count(noise, field, group, data[field])
    return result


def model_quality_report(scored: Dict[str, Any], by_model: bool) -> Dict[str, Any]:
    """The model-quality report of a scoring's "scored_users.json": every audience type of the
    upload (grouped by model kind when `by_model` is set) with the same fields whether or not
    it got a model; the quality is null where the type got none or its seed's noisy size is
    under the minimum (an empty quality), so the list of types tells nothing of who is in the
    publisher's data. None when the scoring evaluated nothing."""
    entries = scored["scored_users"]
    if any(entry.get("model_quality") is None for entry in entries):
        return None
    quality = {(entry["model_name"], entry["audience_type"]): entry["model_quality"] or None for entry in entries}
    kinds = scored.get("model_names") or sorted({name for name, _ in quality})
    types = scored.get("audience_types") or sorted({t for _, t in quality})
    by_kind = {kind: [{"audience_type": t, "model_quality": quality.get((kind, t))} for t in types] for kind in kinds}
    if by_model:
        return {"reports_by_model": [{"model_name": name, "reports_by_audience": reports}
                                     for name, reports in by_kind.items()]}
    return {"reports": [report for reports in by_kind.values() for report in reports]}
