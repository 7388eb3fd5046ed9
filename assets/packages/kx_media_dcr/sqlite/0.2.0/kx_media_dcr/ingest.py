def _demographic(value: str) -> str:  # noqa: F811
    """The map key of an uploaded age or gender: an empty one is not a value of its own, it
    counts as "N/A"."""
    return value or NA
