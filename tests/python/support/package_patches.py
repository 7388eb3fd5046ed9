"""Patches of a package that its nodes import afresh in the suites' process: a node run in
process imports the package of its own archive and forgets it after, so a patch of one import
is gone by the next node. `patched_on_import` patches every import made inside its with-block,
right after the module's code has run and before any other module of the package reads it."""
import contextlib
import importlib.abc
import importlib.machinery
import sys
from typing import Callable, Dict


class _PatchingLoader(importlib.abc.Loader):
    def __init__(self, loader, patch: Callable):
        self.loader, self.patch = loader, patch

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        self.loader.exec_module(module)
        self.patch(module)


class _PatchingFinder(importlib.abc.MetaPathFinder):
    def __init__(self, patches: Dict[str, Callable]):
        self.patches = patches

    def find_spec(self, fullname, path, target=None):
        patch = self.patches.get(fullname)
        if patch is None:
            return None
        spec = importlib.machinery.PathFinder.find_spec(fullname, path, target)
        if spec is None or spec.loader is None:
            return spec
        spec.loader = _PatchingLoader(spec.loader, patch)
        return spec


@contextlib.contextmanager
def patched_on_import(patches: Dict[str, Callable]):
    """While in the with-block, each import of a module named in `patches` (its full name, e.g.
    "kx_media_dcr.privacy") is followed by a call of its patch on the module."""
    finder = _PatchingFinder(patches)
    sys.meta_path.insert(0, finder)
    try:
        yield
    finally:
        sys.meta_path.remove(finder)


def unbounded_scopes(kept_seed_scopes):
    """`privacy.kept_seed_scopes` with its bound lifted: every scope of a seed kept."""
    return lambda ids, scopes, secret, per_seed=None: kept_seed_scopes(ids, scopes, secret, 10 ** 9)


def rule_modules(privacy, name: str) -> list:
    """The imported `privacy` index and the module of its concerns that defines `name` (where the
    rules beside it read it), each once: a patch of `name` goes into both."""
    home = sys.modules[getattr(privacy, name).__module__]
    return [privacy] if home is privacy else [privacy, home]


def lift_scope_bound(privacy) -> None:
    """The bound of scopes a seed's row enters lifted in the imported `privacy` module (and in the
    module of the bounds, whose rules of the held-out users read it)."""
    lifted = unbounded_scopes(privacy.kept_seed_scopes)
    for module in rule_modules(privacy, "kept_seed_scopes"):
        module.kept_seed_scopes = lifted


def lift_leaf_bound(seed_bound) -> None:
    """The boosted models' leaf bound lifted in the imported `seed_bound` module: every tree as
    the library fits it, a leaf of too few seeds keeping its value."""
    seed_bound.bound_booster = lambda *args, **kwargs: None


def lift_types_bound(privacy) -> None:
    """The bound of types an id (as an upload is read) and a publisher user (after matching)
    count in lifted in the imported `privacy` module (and in the module of the bounds, where its
    rules call each other): every type of each kept, by its SQLite and pandas rules and its Spark
    rules alike (those the module holds)."""
    lifted = 10 ** 9
    spark_rule = lambda frame, *args, **kwargs: frame  # noqa: E731
    patches = {
        "kept_memberships": lambda rule: lambda ids, types, secret, per_id=None: rule(ids, types, secret, lifted),
        "drop_types_past_bound": lambda rule: (lambda cursor, pairs_query, table, secret, per_id=None:
                                               rule(cursor, pairs_query, table, secret, lifted)),
        "spark_types_past_bound": lambda rule: spark_rule,
        "spark_kept_flags": lambda rule: (lambda frame, secret, id_column="matching_id", type_column="audience_type",
                                          per_id=None: rule(frame, secret, id_column, type_column, lifted)),
        "spark_user_types_past_bound": lambda rule: spark_rule,
    }
    for name, patch in patches.items():
        if hasattr(privacy, name):
            patched = patch(getattr(privacy, name))
            for module in rule_modules(privacy, name):
                setattr(module, name, patched)


def kth_distances(neighbour_regions) -> None:
    """The nearest-neighbour scorer's exact k-th distances restored in the imported
    `neighbour_regions` module, the fault its regions mend: each row scored from the distances to
    its SUPPORT-th nearest seed and other user (`region_attacks.kth_distance_restored`)."""
    from region_attacks import kth_distance_restored

    kth_distance_restored(neighbour_regions)
