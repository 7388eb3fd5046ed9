"""Audiences that can be activated, the user lists of activated lookalike audiences, and the
hand-out of one requested audience."""
import json
import os
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

from .config import RETARGET, hides_absolute_values, require_enabled
from .db import execute, figure_noise, open_read_only
from .error import MediaDcrError
from .offer_sizes import offered_size
from .lookalike_offers import (LOOKALIKE, MIN_PUBLISHED_SIZE, FigureNoise, addressable_ratio,  # noqa: F401
                               RequestedAudience, copy_lookalike_users, handed_out,
                               lookalike_size, offered_reaches, read_activated_audiences, scored_offers)
from .lookalike_offers import create_activated_audiences as _offered_lists
from .retarget import activatable, retargeting
from .request_reader import number_field, object_of, read_request, text_field
from .safe_text import shown
from .timing import timed, with_timer_report


@dataclass
class AvailableAudience:
    audience_type: str
    reach: Optional[int]
    activation_type: str
    size: Optional[int]


def _lookalike_audiences(scored_users_dir: Optional[str], noise: FigureNoise, min_size: int,
                         hidden: bool = False) -> List[AvailableAudience]:
    """The lookalike audiences of the types on offer (whose seed audience's noisy size reaches
    the minimum), one per whole reach percentage whose users would be handed out; where the room
    hides absolute values (`hidden`), their addressable users cut to a whole percentage of the
    publisher population, so that no size gives the seed's noisy size back."""
    result = []
    for entry, _ in scored_offers(scored_users_dir, noise, min_size, hidden)[1]:
        for reach in offered_reaches(entry):
            result.append(AvailableAudience(entry["audience_type"], reach, LOOKALIKE, lookalike_size(entry, reach)))
    return result


REQUESTED = "The requested audience"


def read_requested_audience(path: str) -> RequestedAudience:
    """The audience a user-list request asks for, read strictly: a JSON object naming its
    "audience_type" and "activation_type" as texts, with a number or null as "reach"; anything
    else is refused with a safe error before any work."""
    document = object_of(read_request(path, REQUESTED), REQUESTED)
    return RequestedAudience(text_field(document, "audience_type", REQUESTED),
                             text_field(document, "activation_type", REQUESTED),
                             number_field(document, "reach", REQUESTED, optional=True))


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
                                overlap_path: Optional[str] = None, enable_lookalike: bool = False,
                                enable_retargeting: bool = False, min_published_size: int = MIN_PUBLISHED_SIZE,
                                hide_absolute_values_from_insights: Optional[bool] = None, timer_ref=None) -> None:
    """Writes the audiences on offer. Where the room hides absolute values (the setting given,
    else that of the configuration the script loaded), no offer states a size the setting hides:
    a retargeting offer's size is null (it is the overlap's), and the lookalike offers' follow
    from whole percentages of the publisher population."""
    if not enable_lookalike and not enable_retargeting:
        raise MediaDcrError.from_safe("This data room was not configured to support any activation scheme")
    # The seed sizes that decide the offers carry noise: the secret is read before any work.
    noise = figure_noise(enable_lookalike)
    hidden = hides_absolute_values(hide_absolute_values_from_insights)
    audiences: List[AvailableAudience] = []
    if enable_lookalike:
        audiences += _lookalike_audiences(scored_users_dir, noise, min_published_size, hidden)
    if enable_retargeting:
        # Only types whose published overlap is above 0 are offered (and handed out).
        audiences += [AvailableAudience(t, None, RETARGET, offered_size(size, hidden))
                      for t, _, size in activatable(overlap_statistics(overlap_path))]
    with open(os.path.join(output_dir, "available_audiences.json"), "w") as available_file:
        json.dump({"available_audiences": [a.__dict__ for a in audiences]}, available_file)


def allowed_audiences(activated: List[Dict[str, Any]], require_is_published: bool):
    """(lookalike (type, reach) pairs, retargeting types) that may be handed out."""
    lookalikes, retargets = set(), set()
    for entry in activated:
        kind = entry.get("activation_type")
        if kind not in (LOOKALIKE, RETARGET):
            raise MediaDcrError(f"Unknown activation type: '{shown(kind)}'")
        if require_is_published and entry.get("is_published", False) is not True:
            continue
        if kind == LOOKALIKE:
            lookalikes.add((entry.get("audience_type"), entry.get("reach")))
        else:
            retargets.add(entry.get("audience_type"))
    return lookalikes, retargets


@with_timer_report
@timed("get_activated_audience")
def get_activated_audience(requested_audience: RequestedAudience, activated_audiences_path: str,
                           lookalike_audiences_dir: str, overlap_db_path: str, lookalike_audiences_config_path: str,
                           output_csv_path: str, output_dir: str, require_is_published: bool = True,
                           enable_lookalike: Optional[bool] = None, enable_retargeting: Optional[bool] = None,
                           timer_ref=None) -> None:
    """Writes the users of the requested audience when the room enables its kind (the switches
    given, else those of the configuration the script loaded) and the activated list allows it:
    named there and, when publication is required, marked published. The list itself is handed
    out only where the offer lists it: a retargeting type whose published overlap reaches the
    minimum, a lookalike audience persisted at a reach on offer."""
    requested = requested_audience
    if requested.activation_type in (LOOKALIKE, RETARGET):
        require_enabled(requested.activation_type,
                        enable_lookalike if requested.activation_type == LOOKALIKE else enable_retargeting)
    activated = read_activated_audiences(activated_audiences_path)["activated_audiences"]
    lookalikes, retargets = allowed_audiences(activated, require_is_published)
    unavailable = MediaDcrError(f"The requested audience '{shown(requested.audience_type)}' is not available")
    if requested.activation_type == LOOKALIKE:
        if (requested.audience_type, requested.reach) not in lookalikes:
            raise unavailable
        copy_lookalike_users(requested, lookalike_audiences_dir, lookalike_audiences_config_path, output_csv_path)
    elif requested.activation_type == RETARGET:
        if requested.audience_type not in retargets:
            raise unavailable
        retargeting(output_dir=output_dir, overlap_path=overlap_db_path, output_csv_path=output_csv_path,
                    audience_type=requested.audience_type)
    else:
        raise MediaDcrError(f"Unknown activation type: '{shown(requested.activation_type)}'")


def create_activated_audiences(output_dir: str, scored_users_dir: str, activated_audiences_path: str,
                               min_published_size: int = MIN_PUBLISHED_SIZE,
                               hide_absolute_values_from_insights: Optional[bool] = None) -> None:
    """The lists of the lookalike audiences on offer, as `compute_available_audiences` offers
    them: where the room hides absolute values (the setting given, else the loaded
    configuration's), their addressable users cut to a whole percentage as the offers' are."""
    _offered_lists(output_dir, scored_users_dir, activated_audiences_path, min_published_size,
                   hides_absolute_values(hide_absolute_values_from_insights))
