"""The smallest groups whose figures a result may show. A count, size, share or ratio of a
smaller group is hidden, so that no request tells about a few users."""

# Users of an audience (an overlap, a seed, a user list) below which its figures are hidden
# and a lookalike seed is refused.
MIN_AUDIENCE_SIZE = 150
# Matched users of one insights group (a segment or demographic value of an audience type).
MIN_INSIGHTS_GROUP_SIZE = 50
SEED_TOO_SMALL = "The seed audience is too small or holds every user"
# Rates of a model's quality (curve points, the area under the curve, Jaccard scores) are
# rounded to the step the privacy rule gives for the noisy counts they are measured on
# (`privacy.rate_step`: hundredths at most): over groups of the minimum size they give back no
# exact count, and one user more moves none of them.
