"""Model-quality rates as the packages publish them, read back by the tests: each rate is rounded
to one step (a hundredth, a fiftieth or a twentieth, as the noisy counts of the users it is
measured on admit), and a curve has one point at each whole percent of the users ranked best
first (`grid_curve`), 101 points whatever the scores."""
STEPS = (0.01, 0.02, 0.05)
_SLACK = 1e-9


def _on_step(value: float, step: float) -> bool:
    return abs(value / step - round(value / step)) < _SLACK


def rounded_to(published, exact, step: float) -> bool:
    """Whether every published rate is a multiple of `step` within half a step of its exact
    rate (a rate exactly between two multiples may go either way)."""
    return all(_on_step(p, step) and abs(p - e) <= step / 2 + _SLACK for p, e in zip(published, exact))


def step_of(published, exact):
    """The finest of STEPS to which every exact rate is rounded to its published one, or None."""
    return next((step for step in STEPS if rounded_to(published, exact, step)), None)


def _between(point, first, end) -> bool:
    """Whether `point` lies on the segment from `first` to `end`."""
    cross = (point[0] - first[0]) * (end[1] - first[1]) - (end[0] - first[0]) * (point[1] - first[1])
    inside = all(min(a, b) - _SLACK <= c <= max(a, b) + _SLACK for a, b, c in zip(first, end, point))
    return abs(cross) < _SLACK and inside


def admitted_step(smaller: int, scale: float = 10.0) -> float:
    """The step the rule admits for the smaller of the noisy counts of seed users and of other
    users a rate is measured on (with noise of `scale`): a hundredth from 200 users plus ten
    noise scales on, a fiftieth from 100 plus ten scales, a twentieth otherwise (the minimum
    of 150 is above its 40 plus ten scales)."""
    return next((step for step in STEPS if smaller >= max(150, 2 / step + 10 * scale)), STEPS[-1])


def curve_step(published_fpr, published_tpr, fpr, tpr, steps=STEPS):
    """The first of `steps` to which the published curve is the exact one (`fpr`, `tpr`) rounded
    and cut to corners, or None: its points are exact points rounded to the step, in order,
    from the first to the last, and every exact point, rounded to the step, lies on the line
    through them."""
    published = list(zip(published_fpr, published_tpr))
    for step in steps:
        rounded = [(round(round(f / step) * step, 2), round(round(t / step) * step, 2)) for f, t in zip(fpr, tpr)]
        if not published or published[0] != rounded[0] or published[-1] != rounded[-1]:
            continue
        remaining = iter(rounded)
        in_order = all(any(point == candidate for candidate in remaining) for point in published)
        on_line = all(any(_between(point, a, b) for a, b in zip(published, published[1:])) for point in rounded)
        if in_order and on_line:
            return step
    return None


def cut_to_corners(published_fpr, published_tpr) -> bool:
    """Whether a published curve keeps only the corners of its points: no point repeats the one
    before it, and none lies on the straight line between the points on either side of it."""
    points = list(zip(published_fpr, published_tpr))
    if any(first == second for first, second in zip(points, points[1:])):
        return False
    return not any(_between(middle, first, end) for first, middle, end in zip(points, points[1:], points[2:]))


def multiples_of(values, step: float) -> bool:
    """Whether every published rate is a whole number of steps."""
    return all(_on_step(value, step) for value in values)


GRID = tuple(range(101))


def grid_curve(ranked_labels):
    """The exact ROC curve (false- and true-positive rates) at every whole percent of users
    ranked best first, given their labels in rank order (1 for a seed user): the point of k
    selects the best ceil(k n / 100)."""
    n, positives = len(ranked_labels), int(sum(ranked_labels))
    hits = [0]
    for label in ranked_labels:
        hits.append(hits[-1] + int(label))
    tops = [-(-k * n // 100) for k in GRID]
    return ([(top - hits[top]) / (n - positives) for top in tops], [hits[top] / positives for top in tops])


def grid_curve_step(published_fpr, published_tpr, ranked_labels, steps=STEPS):
    """The first of `steps` to which the published curve is `grid_curve` of the ranked labels
    rounded, point for point, or None."""
    fpr, tpr = grid_curve(ranked_labels)
    if len(published_fpr) != len(GRID) or len(published_tpr) != len(GRID):
        return None
    return next((step for step in steps
                 if rounded_to(list(published_fpr) + list(published_tpr), fpr + tpr, step)), None)
