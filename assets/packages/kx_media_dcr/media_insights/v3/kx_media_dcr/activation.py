# The kinds of audience grow by exclusion targeting; lookalike offers carry the quality of
# their model, and the offer is listed per kind.
import pandas as pd

from .config import EXCLUSION_TARGETING, hides_absolute_values
from .db import type_key, upload_from_entry
from .exclusion_targeting import exclusion_targeting, exclusion_targeting_sizes
from .offer_sizes import sized_offers
from .lookalike_offers import published_seed_audience_size
from .quality_figures import lookalike_offer, offer_quality, rate_step, recorded_held_out_others
from .safe_text import shown

ACTIVATION_TYPES = (LOOKALIKE, RETARGET, EXCLUSION_TARGETING)


def _test_set(scored_users_dir: str, entry: Dict[str, Any]) -> Optional[pd.DataFrame]:
    path = entry.get("test_set_path")
    if not path or not os.path.exists(os.path.join(scored_users_dir, path)):
        return None
    frame = pd.read_csv(os.path.join(scored_users_dir, path), header=None, names=["score", "label"])
    return frame if frame["label"].nunique() == 2 else None


def curve_step(noise: FigureNoise, entry: Dict[str, Any], test: pd.DataFrame) -> float:
    """The step the held-out users' rates are rounded to, as score_users rounded those of the
    merged evaluation: from the noisy count of the held-out seed users, drawn for the type's key,
    and the scoring's record of the noisy count of the other held-out users and the draws it sums
    (`rate_step`; an entry without that record is refused)."""
    key = type_key(upload_from_entry(entry.get("upload")), entry["audience_type"])
    return rate_step(noise, key, int(test["label"].sum()), *recorded_held_out_others(entry))


def _lookalike_audiences(scored_users_dir: Optional[str], hide_absolute_values: bool,
                         min_size: int, noise: FigureNoise) -> List[Dict[str, Any]]:
    """The lookalike audiences on offer: those whose seed audience's noisy size reaches the
    minimum, each with the reaches whose users would be handed out. The quality of an offer is
    the held-out users' curve at its fixed grid and the point of each reach, chosen by rank
    (`offer_quality`: users of equal score in the scoring's drawn order, rates rounded as the
    curve's); where the room hides absolute values, withheld but for its area."""
    result = []
    noise, offers = scored_offers(scored_users_dir, noise, min_size, hide_absolute_values)
    for entry, seed in offers:
        addressable, ratio = addressable_ratio(entry)
        test = _test_set(scored_users_dir, entry)
        reaches = offered_reaches(entry)
        quality, points = None, [None] * len(reaches)
        if test is not None:
            step = curve_step(noise, entry, test)
            quality, points = offer_quality(test["score"], test["label"], reaches, step,
                                            {"test_set_size": entry.get("test_set_size")}, hide_absolute_values)
        seed_size = published_seed_audience_size(noise, seed, hide_absolute_values, min_size)
        result.append(lookalike_offer(entry["audience_type"], addressable, ratio, reaches, points, seed_size, quality))
    return result


@with_timer_report
@timed("compute_available_audiences")
def compute_available_audiences(output_dir: str, scored_users_dir: Optional[str] = None,
                                overlap_path: Optional[str] = None, matching_path: Optional[str] = None,
                                enable_lookalike: bool = False, enable_retargeting: bool = False,
                                enable_exclusion_targeting: bool = False,
                                hide_absolute_values_from_insights: Optional[bool] = None,
                                min_published_size: int = MIN_PUBLISHED_SIZE, timer_ref=None) -> None:
    """Writes the audiences on offer, by kind. Where the room hides absolute values (the setting
    given, else that of the configuration the script loaded), no offer states a size the setting
    hides: the retargeting and exclusion-targeting offers keep their keys with null sizes (the
    overlap's draw, and the publisher's users less it), the lookalike offers their areas and
    whole-percentage sizes."""
    if not (enable_lookalike or enable_retargeting or enable_exclusion_targeting):
        raise MediaDcrError.from_safe("This data room was not configured to support any activation scheme")
    # The secret is read before anything is computed or written.
    noise = figure_noise(enable_exclusion_targeting or enable_lookalike)
    hidden = hides_absolute_values(hide_absolute_values_from_insights)
    available: Dict[str, List[Dict[str, Any]]] = {RETARGET: [], LOOKALIKE: [], EXCLUSION_TARGETING: []}
    if enable_retargeting:
        # Only types whose published overlap is above 0 are offered (and handed out).
        available[RETARGET] = sized_offers(((t, size) for t, _, size in activatable(overlap_statistics(overlap_path))),
                                           hidden)
    if enable_lookalike:
        available[LOOKALIKE] = _lookalike_audiences(scored_users_dir, hidden, min_published_size, noise)
    if enable_exclusion_targeting:
        types = {t for t, _, _ in activatable(overlap_statistics(overlap_path))}
        if matching_path is None or not os.path.exists(matching_path):
            raise MediaDcrError.from_safe("No matching data available as input")
        # The sizes carry the noise of the excluded users: the publisher's user count less an
        # exact one would reveal the exact overlap.
        sizes = exclusion_targeting_sizes(output_dir, overlap_path, matching_path, noise, min_published_size)
        available[EXCLUSION_TARGETING] = sized_offers(((t, size) for t, size in sizes.items() if t in types), hidden)
    with open(os.path.join(output_dir, "available_audiences.json"), "w") as available_file:
        json.dump({"available_audiences": available}, available_file)


def allowed_audiences(activated: List[Dict[str, Any]], require_is_published: bool):
    """{activation type: the lookalike (type, reach) pairs or the audience types} that may be handed out."""
    allowed = {kind: set() for kind in ACTIVATION_TYPES}
    for entry in activated:
        kind = entry.get("activation_type")
        if kind not in ACTIVATION_TYPES:
            raise MediaDcrError(f"Unknown activation type: '{shown(kind)}'")
        if require_is_published and entry.get("is_published", False) is not True:
            continue
        key = (entry.get("audience_type"), entry.get("reach")) if kind == LOOKALIKE else entry.get("audience_type")
        allowed[kind].add(key)
    return allowed


@with_timer_report
@timed("get_activated_audience")
def get_activated_audience(requested_audience: RequestedAudience, activated_audiences_path: str,
                           lookalike_audiences_dir: str, lookalike_audiences_config_path: str, overlap_db_path: str,
                           output_csv_path: str, output_dir: str, matching_db_path: Optional[str] = None,
                           require_is_published: bool = True, enable_lookalike: Optional[bool] = None,
                           enable_retargeting: Optional[bool] = None,
                           enable_exclusion_targeting: Optional[bool] = None, timer_ref=None) -> None:
    """Writes the users of the requested audience when the room enables its kind (the switches
    given, else those of the configuration the script loaded) and the activated list allows it:
    named there and, when publication is required, marked published. The list itself is handed
    out only where the offer lists it: a retargeting type whose published overlap reaches the
    minimum, an exclusion-targeting audience whose published size does, a lookalike audience
    persisted at a reach on offer."""
    requested = requested_audience
    kind = requested.activation_type
    if kind not in ACTIVATION_TYPES:
        raise MediaDcrError(f"Unknown activation type: '{shown(kind)}'")
    require_enabled(kind, {LOOKALIKE: enable_lookalike, RETARGET: enable_retargeting,
                           EXCLUSION_TARGETING: enable_exclusion_targeting}[kind])
    activated = read_activated_audiences(activated_audiences_path)["activated_audiences"]
    allowed = allowed_audiences(activated, require_is_published)
    key = (requested.audience_type, requested.reach) if kind == LOOKALIKE else requested.audience_type
    if key not in allowed[kind]:
        raise MediaDcrError(f"The requested audience '{shown(requested.audience_type)}' is not available")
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
