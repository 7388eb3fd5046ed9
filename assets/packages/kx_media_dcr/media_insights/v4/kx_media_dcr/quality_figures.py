# The Spark rooms draw every model-quality count, a count of nobody included, and decide on the
# draws alone whether a type's quality is shown: a count skipped at 0 would tell a group of
# nobody from a group of one.


def published_quality_count(noise: FigureNoise, field: str, group, value,
                            minimum: int = MODEL_QUALITY_MINIMUM) -> Optional[int]:
    """A count of a model-quality result: the noise of figure "model_quality.<field>" for the
    group's key, drawn for a group of nobody too, and null below the minimum."""
    return hide_below(noise.count("model_quality." + field, group, value or 0), minimum)


def quality_shown(noise: FigureNoise, key, positives: int, others: int,
                  minimum: int = MODEL_QUALITY_MINIMUM) -> bool:
    """Whether the quality figures of held-out users may be published: the noisy count of the
    held-out seed users, drawn for the type's key (of nobody too), and the noisy count of the
    other held-out users (`others`, drawn for the publisher's data less the type's seeds among
    them) both reach the minimum."""
    return all(count >= minimum for count in _held_out_counts(noise, key, positives, others))
