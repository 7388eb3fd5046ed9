"""What orders the users of equal score in a lineage's rankings of held-out users: the keyed draw
of the privacy module (`tie_order`), keyed by the task's secret, the type's upload key and every
part that names the ranking (the scope, the purpose). A key that lacks a part ranks a tied block
as another ranking does (the scope's users as the merged ones, the held-out users as the
audience list), and the row order ranks it as every upload does.

`TieKeys` watches a package while a lineage evaluates: every draw of `tie_order` (the ids, the
key, the parts and the keys drawn), and, while a function that ranks held-out users runs (a
consumer: it is given the tie keys, say as its argument "ties"), every ranking it makes
(`ranked_order`). `check` then judges each consumer's call against the key it must have, by the
effect of each part: the ties it took are a draw's keys (of those ids), its rankings are those of
the full key, and the key without the upload key, without each named part, and the row order
each rank the same users otherwise (the fixture's ties are enough to tell every part apart)."""
import functools
import inspect
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np


@dataclass
class Draw:
    user_ids: np.ndarray
    key: Any
    parts: Tuple
    keys: np.ndarray


@dataclass
class Ranked:
    """One call of a consumer: what it was called for (`context`), the tie keys it was given,
    and the (scores, ties, whether the scores were steps already) of each ranking it made."""
    context: Any
    ties: np.ndarray
    rankings: List[Tuple[np.ndarray, np.ndarray, bool]] = field(default_factory=list)


class TieKeys:
    def __init__(self, monkeypatch, package: str = "kx_media_dcr"):
        modules = [m for name, m in list(sys.modules.items())
                   if m is not None and (name == package or name.startswith(package + "."))]
        privacy = sys.modules[f"{package}.privacy"]
        self.tie_order, self.ranked_order = privacy.tie_order, privacy.ranked_order
        self.draws: List[Draw] = []
        self.calls: List[Ranked] = []
        self._active: Optional[Ranked] = None
        self._context: Any = None

        def tie_order(user_ids, secret, key, *parts):
            keys = self.tie_order(user_ids, secret, key, *parts)
            self.draws.append(Draw(np.asarray(user_ids, dtype=object).copy(), key, parts, keys))
            return keys

        def ranked_order(scores, ties, stepped=False):
            if self._active is not None:
                self._active.rankings.append((np.asarray(scores, dtype=float).copy(), np.asarray(ties).copy(),
                                              bool(stepped)))
            return self.ranked_order(scores, ties, stepped)

        for module in modules:
            for name, spy, original in (("tie_order", tie_order, self.tie_order),
                                        ("ranked_order", ranked_order, self.ranked_order)):
                if getattr(module, name, None) is original:
                    monkeypatch.setattr(module, name, spy)
        self._monkeypatch = monkeypatch

    def context(self, module, name: str, of: Callable[..., Any]) -> None:
        """While `module.name` runs, the consumers' calls are for `of(arguments by name)`."""
        original = getattr(module, name)
        signature = inspect.signature(original)

        @functools.wraps(original)
        def within(*args, **kwargs):
            saved = self._context
            self._context = of(signature.bind(*args, **kwargs).arguments)
            try:
                return original(*args, **kwargs)
            finally:
                self._context = saved

        self._monkeypatch.setattr(module, name, within)

    def consumer(self, module, name: str, ties: str = "ties") -> None:
        """`module.name` ranks held-out users by the tie keys of its argument `ties`."""
        original = getattr(module, name)
        signature = inspect.signature(original)

        @functools.wraps(original)
        def ranking(*args, **kwargs):
            call = Ranked(self._context, np.asarray(signature.bind(*args, **kwargs).arguments[ties]).copy())
            self.calls.append(call)
            saved, self._active = self._active, call
            try:
                return original(*args, **kwargs)
            finally:
                self._active = saved

        self._monkeypatch.setattr(module, name, ranking)

    def check(self, secret: bytes, expected: Dict[Any, Tuple[Any, Sequence[Tuple[str, Any]]]]) -> None:
        """Every context of `expected` ({context: (the upload key, its parts as (name, part)
        pairs)}) had its held-out users ranked by a consumer, and every such call ranked as that
        key does, by the effect of each part: see the module's text."""
        seen = {call.context for call in self.calls}
        assert set(expected) <= seen, f"no ranking of the held-out users for {set(expected) - seen}"
        for call in self.calls:
            if call.context not in expected:
                continue
            key, named = expected[call.context]
            parts = tuple(part for _, part in named)
            draw = next((d for d in self.draws if d.keys.shape == call.ties.shape and np.array_equal(d.keys, call.ties)),
                        None)
            assert draw is not None, f"{call.context}: the held-out users tie by no keyed draw (by their rows?)"
            full = self.tie_order(draw.user_ids, secret, key, *parts)
            others = {"the upload key": self.tie_order(draw.user_ids, secret, None, *parts),
                      "the row order": np.arange(len(full), dtype=np.uint64)}
            for i, (name, _) in enumerate(named):
                others[f"the {name}"] = self.tie_order(draw.user_ids, secret, key, *parts[:i], *parts[i + 1:])
            rankings = [ranking for ranking in call.rankings if ranking[1].shape == full.shape]
            assert rankings, f"{call.context}: the tie keys were given but ranked none of the held-out users"
            for scores, ties, stepped in rankings:
                ranking = self.ranked_order(scores, ties, stepped)
                assert np.array_equal(ranking, self.ranked_order(scores, full, stepped)), \
                    f"{call.context}: the held-out users are not ranked as the key {key!r} {parts} ranks them"
                for lacking, keys in others.items():
                    if lacking == "the row order" and np.array_equal(ranking, np.arange(len(ranking))):
                        # Rows handed over in the key's ranking already: their order is that ranking.
                        continue
                    assert not np.array_equal(ranking, self.ranked_order(scores, keys, stepped)), \
                        f"{call.context}: a key without {lacking} ranks the same: the fixture cannot tell it"
