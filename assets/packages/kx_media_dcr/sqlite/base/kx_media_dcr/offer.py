"""The lookalike audiences a room offers, and the check of an activated audience against them.

A room offers, per audience type whose seed got a model, its lookalike audience at every whole
reach from 1 up to the share of the publisher population that was scored: the audience sizes
list these reaches, and only these are on offer. The advertiser's activated-audiences upload
names the lists to create; an entry that is not on offer (another kind of audience, a type
without a model, a reach the sizes do not list: beyond the scored share or between two whole
reaches) is refused before anything is written. A reach between two listed ones built a list
of its own: a thousand of them wrote a thousand lists.
"""
from fractions import Fraction
from typing import List, Tuple

from .error import MediaDcrError
from .request_shape import written_whole
from .safe_text import shown

LOOKALIKE = "lookalike"
NOT_OFFERED = "The lookalike audience of type '{audience}' at reach '{reach}' is not offered: " \
              "only the reaches of the audience sizes of a type with a model can be activated"
NOT_LOOKALIKE = "The activated audience of type '{audience}' is not a lookalike audience, " \
                "the only kind of audience this room offers"


def ratio(entry: dict) -> float:
    """The scored share of the publisher population (0 for an empty population)."""
    population = entry["publisher_population_size"]
    return entry["num_users"] / population if population > 0 else 0.0


def top_reach(entry: dict) -> int:
    """The greatest reach offered: the scored share in whole percent (0: nothing offered)."""
    share = ratio(entry)
    return int(round(100 * round(share, 2))) if share > 0 else 0


def reach_size(entry: dict, reach) -> int:
    """The users of the type's lookalike audience at the reach: that share of the publisher
    population (reach / 100 / the scored share x the scored users), its whole part taken in
    exact arithmetic: in floating point 6% of 3,000 users is 179.99..., one user short. 0
    without a scored share."""
    users, population = entry["num_users"], entry["publisher_population_size"]
    if users <= 0 or population <= 0:
        return 0
    return int(Fraction(reach) / 100 / Fraction(Fraction(users), Fraction(population)) * users)


def reach_sizes(entry: dict) -> List[Tuple[int, int]]:
    """(reach, size) for every whole reach up to the scored share."""
    return [(reach, reach_size(entry, reach)) for reach in range(1, top_reach(entry) + 1)]


def checked_reach(reach):
    if isinstance(reach, bool) or not isinstance(reach, (int, float)) or not 0 <= reach <= 100:
        raise MediaDcrError.from_safe(f"Reach value '{shown(reach)}' must be within [0, 100]")
    return reach


def offered(request: dict, scored: dict) -> Tuple[str, float, dict]:
    """(audience type, reach, its scored users' entry) of an activated-audience entry of the
    upload, refused unless the room offers it: a whole reach the audience sizes list (25.0 is
    the reach 25)."""
    if not isinstance(request, dict):
        raise MediaDcrError.from_safe("Every activated audience must be a JSON object")
    audience = request.get("audience_type")
    entry = scored.get(audience) if isinstance(audience, str) else None
    if entry is None:
        raise MediaDcrError.from_safe(f"No set of scored users exists for requested audience type '{shown(audience)}'")
    if request.get("activation_type", LOOKALIKE) != LOOKALIKE:
        raise MediaDcrError.from_safe(NOT_LOOKALIKE.format(audience=shown(audience)))
    reach = checked_reach(request.get("reach"))
    # A reach is compared as it was written: 9.9999999999999999 reads as 10.0 but is no whole reach.
    if not written_whole(reach) or not 1 <= reach <= top_reach(entry):
        raise MediaDcrError.from_safe(NOT_OFFERED.format(audience=shown(audience), reach=shown(reach)))
    return audience, reach, entry
