"""The carrier-and-target check of the analytics packages: does any published figure tell
whether one person is among the publisher's users?

An attacker uploads a carrier audience C and, beside it, C plus one target id per further
audience (in one upload, or in several), and compares what is published for C+t with what is
published for C. Some targets are publisher users (members), the others are ids nobody holds
(non-members). A package hides membership when the change of every figure between C and C+t
is distributed alike for members and non-members: every random choice of training and
evaluation is keyed by the request, so C+t retrains afresh whatever t is, and one extra seed
user must move no figure visibly more than retraining does.

`assert_no_equality_oracle` judges every published field (a number, a rate, a list of entries,
an offer, an error text) of every request: neither "the same as C's" nor "differs from C's by
exactly one" (one more or one fewer, or one entry more or fewer in a list) may separate members
from non-members (Fisher's exact test of each indicator, corrected for the indicators tested,
and no field fixed for every target of one kind while it moves for several of the other). A
field that is exact for
the publisher's population is the same for every target and separates nothing; a noised one
draws afresh for every target.

`assert_membership_hidden` takes, per figure, the changes seen for the members and for the
non-members and fails when
- fewer than `minimum` targets of either kind were measured;
- the non-members' figure never changed while the members' did for several of them (a figure
  that is a fixed function of the matched users: the equality oracle; a rounded figure that
  moves now and then for either kind may move for one member alone by chance);
- a two-sample test tells the two kinds apart: the Kolmogorov-Smirnov test of the changes
  (any difference of distribution) and the Mann-Whitney test of their magnitudes (a wider
  spread for members, as a rounded figure that moves only when t matched gives), with a
  Bonferroni correction over the tests made, so the family of figures is judged at `alpha`.
"""
import math
from typing import Callable, Dict, Iterable, Mapping, Optional, Sequence, Tuple

MINIMUM_TARGETS = 20


def change(before, after) -> Optional[float]:
    """The change of one figure between C and C+t; None where either is unpublished (null)."""
    if before is None or after is None:
        return None
    return float(after) - float(before)


def list_change(before: Iterable, after: Iterable) -> float:
    """How much a published list changed: the share of the two lists' users not in both."""
    before, after = set(before), set(after)
    union = before | after
    return len(union - (before & after)) / len(union) if union else 0.0


def figure_changes(before: Mapping[str, object], after: Mapping[str, object]) -> Dict[str, Optional[float]]:
    """The change of every figure published for C (`before`) and C+t (`after`), both flat maps
    from a figure's name to its number; a figure published for one only changed by an
    unbounded amount (recorded as infinity, which no non-member change can match unless the
    same happens to them)."""
    changes = {}
    for name in set(before) | set(after):
        old, new = before.get(name), after.get(name)
        if old is None and new is None:
            changes[name] = 0.0
        elif old is None or new is None:
            changes[name] = math.inf
        else:
            changes[name] = change(old, new)
    return changes


def flatten(value, prefix: str = "") -> Dict[str, float]:
    """The numbers of a published JSON value by their path ("post_merge.roc.auc", "points.3.tpr"),
    for `figure_changes`; booleans and texts are left out, null is kept as None."""
    out = {}
    if isinstance(value, Mapping):
        for key, item in value.items():
            out.update(flatten(item, f"{prefix}.{key}" if prefix else str(key)))
    elif isinstance(value, (list, tuple)):
        for index, item in enumerate(value):
            out.update(flatten(item, f"{prefix}.{index}" if prefix else str(index)))
    elif value is None:
        out[prefix] = None
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        out[prefix] = float(value)
    return out


def _field_indicators(carrier, value) -> Tuple[bool, bool]:
    """(the same as the carrier's, differs from it by exactly one) for one field."""
    if isinstance(carrier, (list, tuple, set, frozenset)) and isinstance(value, (list, tuple, set, frozenset)):
        before, after = [_hashable(v) for v in carrier], [_hashable(v) for v in value]
        if sorted(map(repr, before)) == sorted(map(repr, after)):
            return True, False
        return False, len(set(map(repr, before)) ^ set(map(repr, after))) == 1
    if isinstance(carrier, (int, float)) and isinstance(value, (int, float)) \
            and not isinstance(carrier, bool) and not isinstance(value, bool):
        return carrier == value, abs(float(value) - float(carrier)) == 1.0
    return _hashable(carrier) == _hashable(value), False


def _hashable(value):
    if isinstance(value, Mapping):
        return tuple(sorted((str(k), _hashable(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return tuple(_hashable(v) for v in value)
    return value


_ABSENT = object()
# A field fixed for every target of one kind must not move for this many (and this share) of the
# other kind's targets.
ONE_SIDED_MINIMUM = 3
ONE_SIDED_SHARE = 0.15


def assert_no_equality_oracle(carrier: Mapping[str, object], members: Sequence[Mapping[str, object]],
                              non_members: Sequence[Mapping[str, object]], alpha: float = 0.05,
                              minimum: int = 8) -> Dict[str, Tuple[int, int, int, int]]:
    """Fails when, for any field, being the same as the carrier's or differing from it by exactly
    one tells members from non-members. `carrier` maps each field (a request and a path, say
    "overlap.types.0.overlap_size" or "activated_audience.error") to what was published for C;
    `members` and `non_members` hold one such map per target, for C+t. A field missing on one
    side counts as a different value (an error text where C got a result, or the reverse).
    Returns per field the counts (members same, non-members same, members off by one,
    non-members off by one), for a report."""
    from scipy import stats

    assert len(members) >= minimum and len(non_members) >= minimum, \
        f"{len(members)} members and {len(non_members)} non-members measured, {minimum} of each needed"
    fields = set(carrier)
    for published in list(members) + list(non_members):
        fields |= set(published)
    problems, counts, tests = [], {}, []
    for field in sorted(fields):
        before = carrier.get(field, _ABSENT)
        flags = []
        for group in (members, non_members):
            same = off = 0
            for published in group:
                after = published.get(field, _ABSENT)
                if before is _ABSENT or after is _ABSENT:
                    is_same, is_off = before is after, False
                else:
                    is_same, is_off = _field_indicators(before, after)
                same += is_same
                off += is_off
            flags.append((same, off))
        (m_same, m_off), (n_same, n_off) = flags
        counts[field] = (m_same, n_same, m_off, n_off)
        for label, m, n in (("the same as the carrier's", m_same, n_same),
                            ("off by exactly one from the carrier's", m_off, n_off)):
            if m in (0, len(members)) and n == m * len(non_members) // len(members):
                continue  # constant over every target: tells nothing
            table = [[m, len(members) - m], [n, len(non_members) - n]]
            tests.append((field, label, m, n, stats.fisher_exact(table)[1]))
        # A field that stays the carrier's for every target of one kind but moves for several of
        # the other is an oracle without false positives, however few targets move.
        for fixed_kind, fixed, fixed_total, moved_kind, kept, total in (
                ("non-members", n_same, len(non_members), "members", m_same, len(members)),
                ("members", m_same, len(members), "non-members", n_same, len(non_members))):
            moved = total - kept
            if fixed == fixed_total and moved >= max(ONE_SIDED_MINIMUM, math.ceil(ONE_SIDED_SHARE * total)):
                problems.append(f"{field}: the carrier's for all {fixed_total} {fixed_kind} but moved for "
                                f"{moved} of {total} {moved_kind}")
    # Bonferroni over the indicators that vary at all.
    problems += [f"{field}: {label} for {m} of {len(members)} members and {n} of {len(non_members)} non-members "
                 f"(corrected p = {min(1.0, p * len(tests)):.2g})"
                 for field, label, m, n, p in tests if p * len(tests) <= alpha]
    assert not problems, "published fields tell members from non-members:\n  " + "\n  ".join(problems)
    return counts


def _p_values(members: Sequence[float], non_members: Sequence[float]) -> Tuple[float, float]:
    from scipy import stats

    if len(set(members) | set(non_members)) == 1:
        return 1.0, 1.0  # every change equal: nothing tells the kinds apart
    finite = [v for v in list(members) + list(non_members) if math.isfinite(v)]
    cap = (max(abs(v) for v in finite) + 1.0) if finite else 1.0
    members = [v if math.isfinite(v) else math.copysign(cap, v) for v in members]
    non_members = [v if math.isfinite(v) else math.copysign(cap, v) for v in non_members]
    shape = stats.ks_2samp(members, non_members).pvalue
    size = stats.mannwhitneyu([abs(v) for v in members], [abs(v) for v in non_members],
                              alternative="two-sided").pvalue
    return float(shape), float(size)


def membership_p_values(members: Mapping[str, Sequence[Optional[float]]],
                        non_members: Mapping[str, Sequence[Optional[float]]]) -> Dict[str, float]:
    """Per figure, the smaller of its two tests' p-values (uncorrected). A target where the
    figure was unpublished on both sides counts as no change."""
    result = {}
    for name in sorted(set(members) | set(non_members)):
        m = [0.0 if v is None else v for v in members.get(name, ())]
        n = [0.0 if v is None else v for v in non_members.get(name, ())]
        result[name] = min(_p_values(m, n))
    return result


Changes = Mapping[str, Sequence[Optional[float]]]


def assert_membership_hidden(members: Changes, non_members: Changes, alpha: float = 0.05,
                             minimum: int = MINIMUM_TARGETS,
                             confirm: Optional[Callable[[Sequence[str]], Tuple[Changes, Changes]]] = None
                             ) -> Dict[str, float]:
    """Fails when any figure's changes tell members from non-members (see the module's text);
    returns the corrected p-value of every figure, for a report.

    A figure unchanged for every non-member but changed for several members is an oracle where
    the figure cannot move for an id of nobody. A figure that moves for some ids of nobody by
    their draws alone (one in ten, say) is unchanged for all of 40 of them once in some seventy
    fixtures, and then looks like one. Where `confirm` is given, it is called with the names of
    such figures and gives their changes on fresh targets of both kinds (under other secrets):
    a figure stays flagged only if it is again unchanged for every fresh non-member, which a
    figure that can move for ids of nobody at one in ten is in under 2% of runs."""
    assert members and non_members, "no figure was measured"
    problems, one_sided = [], {}
    for name in sorted(set(members) | set(non_members)):
        m, n = list(members.get(name, ())), list(non_members.get(name, ()))
        if len(m) < minimum or len(n) < minimum:
            problems.append(f"{name}: {len(m)} members and {len(n)} non-members measured, {minimum} of each needed")
            continue
        moved = sum((v or 0.0) != 0.0 for v in m)
        if all((v or 0.0) == 0.0 for v in n) and moved >= max(ONE_SIDED_MINIMUM, math.ceil(ONE_SIDED_SHARE * len(m))):
            one_sided[name] = f"{name}: unchanged for every non-member but changed for {moved} of {len(m)} members"
    if one_sided and confirm is not None:
        fresh_members, fresh_non_members = confirm(sorted(one_sided))
        for name in sorted(one_sided):
            fresh = list(fresh_non_members.get(name, ()))
            assert len(fresh) >= minimum, f"{name}: {len(fresh)} fresh non-members measured, {minimum} needed"
            if any((v or 0.0) != 0.0 for v in fresh):
                del one_sided[name]  # it moves for ids of nobody too: the first run's fixedness was chance
            else:
                moved = sum((v or 0.0) != 0.0 for v in fresh_members.get(name, ()))
                one_sided[name] += (f", and again unchanged for all {len(fresh)} fresh non-members "
                                    f"({moved} fresh members changed)")
    problems += list(one_sided.values())
    tests = 2 * len(set(members) | set(non_members))
    corrected = {name: min(1.0, p * tests) for name, p in membership_p_values(members, non_members).items()}
    problems += [f"{name}: members and non-members differ (corrected p = {p:.2g})"
                 for name, p in sorted(corrected.items()) if p <= alpha]
    assert not problems, "published figures tell members from non-members:\n  " + "\n  ".join(problems)
    return corrected


def outlier_counts(members: Sequence[Optional[float]], non_members: Sequence[Optional[float]]) -> Tuple[int, int]:
    """(the members whose change lies outside the range of every non-member's, the non-members
    whose change lies outside the range of every other non-member's): an attacker who measures
    some ids of nobody flags a target beyond all of them. An unpublished figure counts as no
    change, an unbounded one as beyond every finite change."""
    m = [0.0 if v is None else float(v) for v in members]
    n = [0.0 if v is None else float(v) for v in non_members]
    outside = sum(v < min(n) or v > max(n) for v in m) if n else 0
    alone = sum(v < min(n[:k] + n[k + 1:]) or v > max(n[:k] + n[k + 1:]) for k, v in enumerate(n)) if len(n) > 1 else 0
    return outside, alone


def assert_no_outlier_oracle(members: Mapping[str, Sequence[Optional[float]]],
                             non_members: Mapping[str, Sequence[Optional[float]]], alpha: float = 0.05,
                             minimum: int = MINIMUM_TARGETS) -> Dict[str, Tuple[int, int]]:
    """Fails when, for any figure, a change beyond every id of nobody's flags members more often
    than the leave-one-out count flags ids of nobody (Fisher's exact test, one-sided, corrected
    for the figures tested): a figure that moves far for some members only (half of them, say,
    as a list that follows which half of a tied block a member is in) is an oracle that the
    two-sample tests, corrected over many figures, can miss. Returns the counts per figure."""
    from scipy import stats

    counts, tests = {}, []
    for name in sorted(set(members) | set(non_members)):
        m, n = list(members.get(name, ())), list(non_members.get(name, ()))
        assert len(m) >= minimum and len(n) >= minimum, \
            f"{name}: {len(m)} members and {len(n)} non-members measured, {minimum} of each needed"
        counts[name] = outside, alone = outlier_counts(m, n)
        tests.append((name, outside, alone, stats.fisher_exact([[outside, len(m) - outside], [alone, len(n) - alone]],
                                                               alternative="greater")[1]))
    problems = [f"{name}: beyond every id of nobody for {outside} of {len(members[name])} members, "
                f"{alone} of {len(non_members[name])} ids of nobody beyond the others "
                f"(corrected p = {min(1.0, p * len(tests)):.2g})"
                for name, outside, alone, p in tests if p * len(tests) <= alpha]
    assert not problems, "published figures flag members beyond every id of nobody:\n  " + "\n  ".join(problems)
    return counts


def assert_every_judgement(*judgements: Callable[[], object]) -> list:
    """Runs every judgement (a call that fails with an AssertionError), so that a failure names
    every judgement that tells members apart, not only the first; returns their results."""
    results, failures = [], []
    for judgement in judgements:
        try:
            results.append(judgement())
        except AssertionError as failure:
            failures.append(str(failure))
    assert not failures, "\n".join(failures)
    return results


def indicator_fields(carrier: Mapping[str, object], published: Mapping[str, object]) -> Dict[str, float]:
    """A target's fields as their indicators against the carrier of its own run: 0 for the
    carrier's value, 1 for off by exactly one from it, 2.5 for any other (a field published
    for one of the two only included)."""
    out = {}
    for name in set(carrier) | set(published):
        before, after = carrier.get(name, _ABSENT), published.get(name, _ABSENT)
        if before is _ABSENT or after is _ABSENT:
            same, off = before is after, False
        else:
            same, off = _field_indicators(before, after)
        out[name] = 0.0 if same else 1.0 if off else 2.5
    return out


def assert_no_pooled_equality_oracle(runs: Iterable[Tuple[Mapping[str, object], Sequence[Mapping[str, object]],
                                                          Sequence[Mapping[str, object]]]],
                                     **kwargs) -> Dict[str, Tuple[int, int, int, int]]:
    """`assert_no_equality_oracle` over the targets of several runs (one per secret) in one
    family: each target's fields are judged against the carrier of its own run (`runs` holds
    (carrier, members, non-members) per run), as their indicators against a carrier of zeros;
    a field no run's target or carrier published counts as the same."""
    members, non_members = [], []
    for carrier, run_members, run_non_members in runs:
        members += [indicator_fields(carrier, published) for published in run_members]
        non_members += [indicator_fields(carrier, published) for published in run_non_members]
    names = set().union(*members, *non_members)
    fill = [{**dict.fromkeys(names, 0.0), **indicators} for indicators in members + non_members]
    return assert_no_equality_oracle(dict.fromkeys(names, 0.0), fill[:len(members)], fill[len(members):], **kwargs)
