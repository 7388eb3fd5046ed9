"""Records every noise draw the analytics packages make while room scripts run in this test
process, and checks that no draw serves two counts.

Each published count draws its noise from the secret, the figure's name and the group's key.
Two figures that share one draw while they count different users give the difference of the
two counts away exactly: the noise cancels. A room that publishes the overlap of an audience
with one draw and then derives another figure with the very same draw from a count of other
users (the matched users with embeddings, say) tells the requester how many matched users are
not among them, and so whether one added id is such a user.

`recorded_draws()` wraps `FigureNoise.count`, `FigureCounts.count` (and `noisy`) and `laplace` of every
`kx_media_dcr.privacy` module imported while it is active (the scripts unpack and import the package afresh on every
run); `DrawLog.patch(module)` does the same for a privacy module a test imported itself.
`DrawLog.assert_no_shared_draw()` fails where one (secret, figure, key) was drawn on two
different exact counts, or both on a count and on a rate (a draw taken by `laplace` directly).
The same draw on the same count, in several nodes, publishes one value and is fine.
"""
import contextlib
import hashlib
import os
import sys
from typing import Dict, Iterable, List, Optional, Set, Tuple

from package_patches import patched_on_import

PRIVACY_MODULE = "kx_media_dcr.privacy"
# What a draw taken by `laplace` directly (a rate's noise) records in place of a count.
RATE = "rate"


class DrawLog:
    """Every draw seen: {(secret digest, figure, key): {exact count or RATE: {node, ...}}}."""

    def __init__(self):
        self.draws: Dict[Tuple[str, str, str], Dict[object, Set[str]]] = {}
        self._inside_count = 0

    def record(self, secret: bytes, figure: str, group, exact) -> None:
        secret_id = hashlib.sha256(bytes(secret)).hexdigest()[:12]
        key = "none" if group is None else group.key().hex()
        node = os.path.basename(os.environ.get("PVL_SANDBOX_ROOT", "")) or "direct call"
        value = exact if exact is RATE else (0 if exact is None else int(exact))
        self.draws.setdefault((secret_id, figure, key), {}).setdefault(value, set()).add(node)

    def figures(self) -> Set[str]:
        """The names of the figures drawn."""
        return {figure for _, figure, _ in self.draws}

    def nodes(self) -> Set[str]:
        """The nodes that drew anything."""
        return {node for values in self.draws.values() for seen in values.values() for node in seen}

    def shared(self) -> List[str]:
        """One line per draw that served two different counts (or a count and a rate)."""
        lines = []
        for (secret_id, figure, key), values in sorted(self.draws.items()):
            if len(values) > 1:
                seen = "; ".join(f"{value} in {', '.join(sorted(nodes))}" for value, nodes in
                                 sorted(values.items(), key=lambda item: str(item[0])))
                lines.append(f"{figure} (key {key[:12]}, secret {secret_id}): {seen}")
        return lines

    def assert_no_shared_draw(self, figures: Iterable[str] = (), nodes: Iterable[str] = (),
                              minimum_draws: int = 1) -> None:
        """No draw served two counts, and the log is not vacuous: at least `minimum_draws`
        draws, every figure in `figures` drawn and some draw made in each of `nodes`."""
        assert len(self.draws) >= minimum_draws, f"only {len(self.draws)} draws were recorded"
        missing = set(figures) - self.figures()
        assert not missing, f"figures never drawn: {sorted(missing)}"
        idle = set(nodes) - self.nodes()
        assert not idle, f"nodes that drew nothing: {sorted(idle)}"
        shared = self.shared()
        assert not shared, "one noise draw serves different counts:\n  " + "\n  ".join(shared)

    def patch(self, module) -> None:
        """Wraps the draws of one imported privacy module (once); the module's draws are recorded
        in this log from now on, whichever log wrapped them first. `laplace` is wrapped both in
        the index and in the module of its concern, where `FigureNoise` reads it."""
        module._draw_log = self
        if getattr(module, "_draw_log_patched", False):
            return
        noise_class = module.FigureNoise
        count, laplace = noise_class.count, module.laplace
        home = sys.modules[noise_class.__module__]

        def recorded_count(noise, figure, group, value):
            log = module._draw_log
            if noise.enabled:
                log.record(noise.secret, figure, group, value)
            log._inside_count += 1
            try:
                return count(noise, figure, group, value)
            finally:
                log._inside_count -= 1

        def recorded_laplace(secret, figure, group, *args, **kwargs):
            log = module._draw_log
            if not log._inside_count:
                log.record(secret, figure, group, RATE)
            return laplace(secret, figure, group, *args, **kwargs)

        noise_class.count = recorded_count
        module.laplace = home.laplace = recorded_laplace
        # One figure's counts drawn in a loop (`FigureNoise.figure`), where the module has them.
        counts_class = getattr(module, "FigureCounts", None)
        if counts_class is not None:
            figure_count = counts_class.count

            def recorded_figure_count(counts, group, value):
                if counts.enabled:
                    module._draw_log.record(counts.secret, counts.figure, group, value)
                return figure_count(counts, group, value)

            counts_class.count = recorded_figure_count
            # A part published only summed with others (a band of nested lists) is a draw too.
            figure_noisy = getattr(counts_class, "noisy", None)
            if figure_noisy is not None:
                def recorded_figure_noisy(counts, group, value):
                    if counts.enabled:
                        module._draw_log.record(counts.secret, counts.figure, group, value)
                    return figure_noisy(counts, group, value)

                counts_class.noisy = recorded_figure_noisy
        module._draw_log_patched = True


@contextlib.contextmanager
def recorded_draws(log: Optional[DrawLog] = None):
    """A `DrawLog` of every draw made in this process while the block runs."""
    log = log or DrawLog()
    loaded = sys.modules.get(PRIVACY_MODULE)
    if loaded is not None:
        log.patch(loaded)
    with patched_on_import({PRIVACY_MODULE: log.patch}):
        yield log
