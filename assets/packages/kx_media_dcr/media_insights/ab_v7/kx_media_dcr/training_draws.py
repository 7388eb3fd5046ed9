"""The random choices of one audience's training and evaluation: its folds, its held-out users,
the samples its models learn from, the models' own seeds and the HOWSO tie-breaks.

Each choice is drawn from the task's secret and the request key of the audience it serves (the
key its figures draw their noise from: the ids uploaded for an audience type, or the definition
of a seed's user list), and named by its purpose, through the privacy module's `training_seed`
and `training_rng`. Nothing is drawn from a constant or from which users matched: an exact
re-upload trains and measures the same models, and an upload that adds one id, matched or not,
retrains on fresh folds and samples. So no model figure or lookalike list is a fixed function of
the matched users, and one more seed user moves a figure no more than retraining does."""
from .privacy import TrainingDraws

__all__ = ["TrainingDraws"]
