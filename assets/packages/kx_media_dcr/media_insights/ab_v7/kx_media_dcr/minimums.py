"""The smallest groups whose figures a result may show. A count, size, share or ratio of a
smaller group is hidden, so that no request tells about a few users."""

# Users of an audience (an overlap, a seed, a user list) below which its figures are hidden
# and a lookalike seed is refused.
MIN_AUDIENCE_SIZE = 150
# Matched users of one insights group (a segment or demographic value of an audience type).
MIN_INSIGHTS_GROUP_SIZE = 50
SEED_TOO_SMALL = "The seed audience is too small or holds every user"
# Rates of a model's quality (curve points, shares, the area under the curve) are shown to
# this many decimals: over a group of the minimum size they give back no exact count.
RATE_DIGITS = 2
