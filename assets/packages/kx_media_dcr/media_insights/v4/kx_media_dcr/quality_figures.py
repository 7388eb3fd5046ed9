# The Spark rooms draw every model-quality count, a count of nobody included, and decide on the
# draws alone whether a type's quality is shown: a count skipped at 0 would tell a group of
# nobody from a group of one.


def published_quality_count(noise: FigureNoise, field: str, group, value,
                            minimum: int = MODEL_QUALITY_MINIMUM) -> Optional[int]:
    """A count of a model-quality result: the noise of figure "model_quality.<field>" for the
    group's key, drawn for a group of nobody too, and null below the minimum."""
    return hide_below(noise.count("model_quality." + field, group, value or 0), minimum)


def quality_shown(noise: FigureNoise, key, positives: int, negatives: int,
                  minimum: int = MODEL_QUALITY_MINIMUM) -> bool:
    """Whether the quality figures of held-out users may be published: the noisy counts of the
    held-out seed users and of the other held-out users, each drawn for the type's key (of
    nobody too), both reach the minimum."""
    return all(count >= minimum for count in _held_out_counts(noise, key, positives, negatives))


# The held-out others of a Spark evaluation are counted from draws of the publisher's data, one
# per scope (or home scope, after the merge) for every type, less the type's draw of its seeds
# among them (`privacy.noisy_held_out_others`, `noisy_merged_others`): the gate, the step and the
# held-out size read that noisy count, and the held-out seed users' own draw for the group's key.
def held_out_shown(noise: FigureNoise, key, positives: int, others: int, minimum: int = MODEL_QUALITY_MINIMUM) -> bool:
    """Whether the quality figures of held-out users may be published: the noisy count of the
    held-out seed users, drawn for the group's key (of nobody too), and the noisy count of the
    held-out others `others` both reach the minimum."""
    return noise.count(POSITIVES_FIGURE, key, int(positives)) >= minimum and others >= minimum


def held_out_step(noise: FigureNoise, key, positives: int, others: int, others_scale: float) -> float:
    """The step a curve's rates are rounded to (`privacy.rate_step`): the coarser of the steps
    the noisy held-out seed count (drawn for the group's key, its margin at the noise's scale)
    and the noisy held-out others `others` (a sum of draws, its margin at `others_scale`,
    `privacy.summed_scale`) admit; with one scale, the step of the smaller count."""
    seeds = noise.count(POSITIVES_FIGURE, key, int(positives))
    return max(count_step(seeds, noise.scale, MODEL_QUALITY_MINIMUM),
               count_step(others, others_scale, MODEL_QUALITY_MINIMUM))


def published_held_out_size(noise: FigureNoise, key, positives: int, others: int,
                            minimum: int = MODEL_QUALITY_MINIMUM) -> Optional[int]:
    """The published held-out size: the noisy held-out seed count (drawn for the group's key)
    plus the noisy held-out others, no draw of its own; null below the minimum."""
    return hide_below(noise.count(POSITIVES_FIGURE, key, int(positives)) + int(others), minimum)
