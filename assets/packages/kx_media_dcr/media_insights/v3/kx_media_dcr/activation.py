"""Audiences that can be activated (lookalike, retargeting and exclusion targeting), the user
lists of activated lookalike audiences, and the hand-out of one requested audience."""
import json
import os
import shutil
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd
from sklearn.metrics import roc_auc_score, roc_curve

from .db import FigureNoise, GroupDigest, execute, figure_noise, open_read_only, published_count
from .error import MediaDcrError
from .exclusion_targeting import exclusion_targeting, exclusion_targeting_sizes
from .logger import get_logger
from .privacy import group_digest
from .retarget import activatable, retargeting
from .score_users import read_scored_users
from .timing import timed, with_timer_report

LOOKALIKE = "lookalike"
RETARGET = "retarget"
EXCLUSION_TARGETING = "exclusion_targeting"
ACTIVATION_TYPES = (LOOKALIKE, RETARGET, EXCLUSION_TARGETING)
# The smallest published overlap: a smaller count is published as 0, as in the overlap statistics.
MIN_PUBLISHED_SIZE = 150


@dataclass
class RequestedAudience:
    audience_type: str
    activation_type: str
    reach: Optional[float] = None


def addressable_ratio(entry: Dict[str, Any]) -> Tuple[int, float]:
    """(addressable users, their share of the publisher population) of one scored audience."""
    num_users = entry["num_users"]
    in_overlap = entry["num_audience_users_in_overlap"]
    if in_overlap > num_users:
        raise MediaDcrError(
            f"Number of audience users in overlap ({in_overlap}) is greater than the number of users in the file "
            f"({num_users})")
    addressable = num_users - in_overlap
    population = entry["publisher_population_size"]
    return addressable, (addressable / population if population else 0.0)


def _test_set(scored_users_dir: str, entry: Dict[str, Any]) -> Optional[pd.DataFrame]:
    path = entry.get("test_set_path")
    if not path or not os.path.exists(os.path.join(scored_users_dir, path)):
        return None
    frame = pd.read_csv(os.path.join(scored_users_dir, path), header=None, names=["score", "label"])
    return frame if frame["label"].nunique() == 2 else None


def roc_quality(test: Optional[pd.DataFrame]) -> Tuple[Optional[Dict[str, Any]], List[float]]:
    """The ROC curve of the held-out users, each point with the share of them (in percent)
    that its threshold selects, and the thresholds."""
    if test is None:
        return None, []
    fpr, tpr, thresholds = roc_curve(test["label"], test["score"])
    scores = np.sort(test["score"].to_numpy())
    selected = len(scores) - np.searchsorted(scores, thresholds, side="left")
    quality = {"roc_curve": {"auc": float(roc_auc_score(test["label"], test["score"])), "fpr": fpr.tolist(),
                             "tpr": tpr.tolist(), "reach": (100.0 * selected / len(scores)).tolist(),
                             "test_set_size": int(len(scores))}}
    return quality, [float(min(t, 1.0)) for t in thresholds]


def reach_quality(quality: Optional[Dict[str, Any]], thresholds: List[float], reach: int) -> Optional[Dict[str, Any]]:
    """The ROC point whose threshold first selects at least `reach` percent of the held-out
    users, with that threshold as its score."""
    if quality is None:
        return None
    curve = quality["roc_curve"]
    last = len(curve["reach"]) - 1
    i = next((i for i, share in enumerate(curve["reach"]) if share >= reach), last)
    return {"roc_curve": {"tpr": curve["tpr"][i], "fpr": curve["fpr"][i], "score": thresholds[i]}}


def published_seed_audience_size(noise: FigureNoise, seed: Optional[Tuple[GroupDigest, int]],
                                  hide_absolute_values: bool, min_size: int) -> Optional[int]:
    """The seed audience's size as the other published counts are: with the noise of its
    figure and members, 0 below the minimum (or when its members are not known), and nothing
    at all when absolute values are hidden."""
    if hide_absolute_values:
        return None
    return published_count(noise, "seed_audience_size", *seed, min_size) if seed is not None else 0


def seed_members(scored_users_dir: str, entry: Dict[str, Any], secret: bytes) -> Optional[Tuple[GroupDigest, int]]:
    """The digest and the number of the seed users of one scored audience."""
    path = entry.get("seed_users_path")
    if not path or not os.path.exists(os.path.join(scored_users_dir, path)):
        return None
    ids = pd.read_csv(os.path.join(scored_users_dir, path), header=None, names=["user_id"], dtype={"user_id": str},
                      keep_default_na=False)["user_id"]
    return group_digest(ids, secret), int(ids.nunique())


def _lookalike_audiences(scored_users_dir: Optional[str], hide_absolute_values: bool,
                         min_size: int, noise: FigureNoise) -> List[Dict[str, Any]]:
    """The lookalike audiences on offer: those whose seed audience's noisy size reaches the
    minimum. Whether a type got a model at all follows its exact seed size, so a type is
    offered only by the noisy size, and the list tells no more than the published sizes."""
    result = []
    for entry in read_scored_users(scored_users_dir):
        seed = seed_members(scored_users_dir, entry, noise.secret)
        if not published_seed_audience_size(noise, seed, False, min_size):
            continue
        addressable, ratio = addressable_ratio(entry)
        quality, thresholds = roc_quality(_test_set(scored_users_dir, entry))
        filtered = []
        for reach in range(1, int(round(100 * round(ratio, 2))) + 1):
            size = int(reach / 100 / ratio * addressable) if ratio > 0 else 0
            filtered.append({"audience_type": entry["audience_type"], "reach": reach, "size": size,
                             "quality": reach_quality(quality, thresholds, reach)})
        result.append({"audience_type": entry["audience_type"], "addressable_audience_size": addressable,
                       "seed_audience_size": published_seed_audience_size(noise, seed, hide_absolute_values,
                                                                          min_size),
                       "filtered_audiences": filtered, "quality": quality})
    return result


def overlap_statistics(overlap_path: Optional[str]) -> List[Tuple[str, int, int]]:
    if overlap_path is None or not os.path.exists(overlap_path):
        raise MediaDcrError.from_safe("No overlap statistics available as input")
    cursor, connection = open_read_only(overlap_path)
    try:
        return execute(cursor, "SELECT audience_type, advertiser_size, overlap_size FROM overlap_statistics "
                               "ORDER BY audience_type").fetchall()
    finally:
        connection.close()


@with_timer_report
@timed("compute_available_audiences")
def compute_available_audiences(output_dir: str, scored_users_dir: Optional[str] = None,
                                overlap_path: Optional[str] = None, matching_path: Optional[str] = None,
                                enable_lookalike: bool = False, enable_retargeting: bool = False,
                                enable_exclusion_targeting: bool = False,
                                hide_absolute_values_from_insights: bool = False,
                                min_published_size: int = MIN_PUBLISHED_SIZE, timer_ref=None) -> None:
    if not (enable_lookalike or enable_retargeting or enable_exclusion_targeting):
        raise MediaDcrError.from_safe("This data room was not configured to support any activation scheme")
    # The secret is read before anything is computed or written.
    noise = figure_noise(enable_exclusion_targeting or enable_lookalike)
    available: Dict[str, List[Dict[str, Any]]] = {RETARGET: [], LOOKALIKE: [], EXCLUSION_TARGETING: []}
    if enable_retargeting:
        # Only types whose published overlap is above 0 are offered (and handed out).
        available[RETARGET] = [{"audience_type": t, "size": size}
                               for t, _, size in activatable(overlap_statistics(overlap_path))]
    if enable_lookalike:
        available[LOOKALIKE] = _lookalike_audiences(scored_users_dir, hide_absolute_values_from_insights,
                                                    min_published_size, noise)
    if enable_exclusion_targeting:
        types = {t for t, _, _ in activatable(overlap_statistics(overlap_path))}
        if matching_path is None or not os.path.exists(matching_path):
            raise MediaDcrError.from_safe("No matching data available as input")
        # The sizes carry the noise of the excluded users: the publisher's user count less an
        # exact one would reveal the exact overlap.
        sizes = exclusion_targeting_sizes(output_dir, overlap_path, matching_path, noise.secret)
        available[EXCLUSION_TARGETING] = [
            {"audience_type": t, "size": published_count(noise, "exclusion_targeting.size", *group, min_published_size)}
            for t, group in sizes.items() if t in types]
    with open(os.path.join(output_dir, "available_audiences.json"), "w") as available_file:
        json.dump({"available_audiences": available}, available_file)


def read_activated_audiences(path: Optional[str]) -> Dict[str, Any]:
    """The uploaded activated-audiences file; a missing or empty one has no entries."""
    if path is None or not os.path.exists(path) or os.path.getsize(path) == 0:
        return {"advertiser_manifest_hash": None, "activated_audiences": []}
    with open(path) as activated_file:
        try:
            document = json.load(activated_file)
        except ValueError:
            raise MediaDcrError.from_safe("The activated audiences file is not valid JSON") from None
    entries = document.get("activated_audiences", []) if isinstance(document, dict) else None
    if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
        raise MediaDcrError.from_safe("The activated audiences file must hold a list of audience objects")
    return document


def _reach(entry: Dict[str, Any]) -> float:
    reach = entry.get("reach")
    if isinstance(reach, bool) or not isinstance(reach, (int, float)) or not 0 <= reach <= 100:
        raise MediaDcrError.from_safe("The reach of a lookalike audience must be a number between 0 and 100")
    return reach


def lookalike_users(scored: Dict[str, Any], scored_users_dir: str, reach: float, exclude_seed: bool) -> pd.DataFrame:
    """The users of one lookalike audience: the best-ranked users up to the reach."""
    addressable, ratio = addressable_ratio(scored)
    count = min(int(reach / 100 / ratio * addressable) if ratio > 0 else 0, addressable)
    users = pd.read_csv(os.path.join(scored_users_dir, scored["path"]), header=None,
                        names=["user_id", "score", "in_overlap"], dtype={"user_id": str}, keep_default_na=False)
    if exclude_seed:
        users = users[users["in_overlap"] == 0]
    return users.iloc[:count]


@with_timer_report
@timed("create_activated_audiences")
def create_activated_audiences(output_dir: str, scored_users_dir: str, activated_audiences_path: str,
                               timer_ref=None) -> None:
    activated = read_activated_audiences(activated_audiences_path)["activated_audiences"]
    lookalikes = [entry for entry in activated if entry.get("activation_type") == LOOKALIKE]
    if not lookalikes:
        return
    scored = {entry["audience_type"]: entry for entry in read_scored_users(scored_users_dir)}
    done, listed = set(), []
    for index, entry in enumerate(lookalikes):
        audience_type = entry.get("audience_type")
        if audience_type not in scored:
            raise MediaDcrError(f"No set of scored users exists for requested audience type '{audience_type}'")
        reach = _reach(entry)
        if (audience_type, reach) in done:
            continue
        done.add((audience_type, reach))
        exclude_seed = entry.get("exclude_seed_audience")
        if not isinstance(exclude_seed, bool):
            raise MediaDcrError.from_safe("Every lookalike audience must say whether to exclude the seed audience")
        users = lookalike_users(scored[audience_type], scored_users_dir, reach, exclude_seed)
        users_file = f"users_{index}.csv"
        users["user_id"].to_csv(os.path.join(output_dir, users_file), header=False, index=False)
        listed.append({"audience_type": audience_type, "reach": reach, "num_users": len(users), "users_file": users_file})
        with open(os.path.join(output_dir, "activated_audience_users.json"), "w") as list_file:
            json.dump({"activated_audiences": listed}, list_file, indent=2)
    get_logger().info("Wrote %d activated lookalike audiences", len(listed))


def allowed_audiences(activated: List[Dict[str, Any]], require_is_published: bool):
    """{activation type: the lookalike (type, reach) pairs or the audience types} that may be handed out."""
    allowed = {kind: set() for kind in ACTIVATION_TYPES}
    for entry in activated:
        kind = entry.get("activation_type")
        if kind not in ACTIVATION_TYPES:
            raise MediaDcrError(f"Unknown activation type: '{kind}'")
        if require_is_published and entry.get("is_published", False) is not True:
            continue
        key = (entry.get("audience_type"), entry.get("reach")) if kind == LOOKALIKE else entry.get("audience_type")
        allowed[kind].add(key)
    return allowed


def copy_lookalike_users(requested: RequestedAudience, lookalike_audiences_dir: str,
                         lookalike_audiences_config_path: str, output_csv_path: str) -> None:
    if not os.path.exists(lookalike_audiences_config_path):
        raise MediaDcrError(f"The requested audience '{requested.audience_type}' is not available")
    with open(lookalike_audiences_config_path) as list_file:
        listed = json.load(list_file)["activated_audiences"]
    for entry in listed:
        if entry["audience_type"] == requested.audience_type and entry["reach"] == requested.reach:
            source = os.path.join(lookalike_audiences_dir, os.path.basename(entry["users_file"]))
            if not os.path.exists(source):
                raise MediaDcrError(f"No file '{entry['users_file']}' containing the requested audience users")
            shutil.copyfile(source, output_csv_path)
            return
    raise MediaDcrError(f"The requested audience '{requested.audience_type}' is not available")


@with_timer_report
@timed("get_activated_audience")
def get_activated_audience(requested_audience: RequestedAudience, activated_audiences_path: str,
                           lookalike_audiences_dir: str, lookalike_audiences_config_path: str, overlap_db_path: str,
                           output_csv_path: str, output_dir: str, matching_db_path: Optional[str] = None,
                           require_is_published: bool = True, timer_ref=None) -> None:
    """Writes the users of the requested audience when the activated list allows it: named
    there and, when publication is required, marked published."""
    requested = requested_audience
    activated = read_activated_audiences(activated_audiences_path)["activated_audiences"]
    allowed = allowed_audiences(activated, require_is_published)
    kind = requested.activation_type
    if kind not in ACTIVATION_TYPES:
        raise MediaDcrError(f"Unknown activation type: '{kind}'")
    key = (requested.audience_type, requested.reach) if kind == LOOKALIKE else requested.audience_type
    if key not in allowed[kind]:
        raise MediaDcrError(f"The requested audience '{requested.audience_type}' is not available")
    if kind == LOOKALIKE:
        copy_lookalike_users(requested, lookalike_audiences_dir, lookalike_audiences_config_path, output_csv_path)
    elif kind == RETARGET:
        retargeting(output_dir=output_dir, overlap_path=overlap_db_path, output_csv_path=output_csv_path,
                    audience_type=requested.audience_type)
    else:
        if matching_db_path is None:
            raise MediaDcrError.from_safe("No matching data available as input")
        exclusion_targeting(output_dir=output_dir, overlap_path=overlap_db_path, matching_path=matching_db_path,
                            output_csv_path=output_csv_path, audience_type=requested.audience_type)
