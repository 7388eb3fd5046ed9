"""Whole-ratio uploads with a carrier of its own for each target, so one upload keeps every id
within the two types an id counts in: each block is a copy of the publisher's users of a
`whole_ratio_uploads.Population` (the same embedding values and segments, the same users
matchable, under ids of the block) in a scope of its own, and holds two types of the block's
copies of the population's ids. A carrier of a block stands in the same ratio to its scope's
other matchable users as the population's carrier did, and each target is judged against the
carrier of its own block."""
from typing import Dict, List, NamedTuple, Sequence, Tuple

from whole_ratio_uploads import Population, type_name


class CarriedPopulation(NamedTuple):
    """The publisher's files' rows of every block and the one upload's rows."""
    embeddings: List[tuple]             # (user, scope, values...)
    segments: List[Tuple[str, str]]     # (user, segment)
    matching: List[Tuple[str, str]]     # (user, matching id)
    rows: List[Tuple[str, str]]         # (uploaded id, audience type)


def block_scope(block: int) -> str:
    return f"web{block}"


def carried_population(population: Population, blocks: Sequence[Dict[str, List[str]]]) -> CarriedPopulation:
    """The publisher's users of `population` once a block, in the scope `block_scope(block)`,
    user "u<i>" as "b<block>u<i>" and matching id "mid<i>" as "b<block>mid<i>"; each block's
    types ({type: ids of the population}) with its copies of the matchable ids (an id nobody
    holds stays as it is)."""
    matchable = {m for _, m in population.matching}
    embeddings, segments, matching, rows = [], [], [], []
    for block, types in enumerate(blocks):
        prefix = f"b{block}"
        embeddings += [(prefix + u, block_scope(block), *e) for u, e in zip(population.users, population.embeddings)]
        segments += [(prefix + u, s) for u, s in population.segments]
        matching += [(prefix + u, prefix + m) for u, m in population.matching]
        rows += [(prefix + i if i in matchable else i, name) for name, ids in types.items() for i in ids]
    return CarriedPopulation(embeddings, segments, matching, rows)


def own_carrier(name: str) -> str:
    """The type of the carrier beside the target type `name` in its block."""
    return f"{name}.own_carrier"


def ratio_blocks(population: Population, ratios) -> List[Dict[str, List[str]]]:
    """The blocks of the whole-ratio rows of `population` (`whole_ratio_uploads.whole_ratio_rows`):
    per ratio, the carrier with its copy, and each target (the carrier plus an id of nobody, plus
    a member) beside a carrier of its own (`own_carrier`)."""
    ids: Dict[str, List[str]] = {}
    for matching_id, name in population.rows:
        ids.setdefault(name, []).append(matching_id)
    blocks = []
    for ratio in ratios:
        carrier, copy = type_name(ratio, "carrier"), type_name(ratio, "copy")
        blocks.append({carrier: ids[carrier], copy: ids[copy]})
        blocks += [{own_carrier(type_name(ratio, v)): ids[carrier], type_name(ratio, v): ids[type_name(ratio, v)]}
                   for v in ("nobody", "member")]
    return blocks
