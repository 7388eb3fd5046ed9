"""The sizes of lookalike audiences at their reaches that the media insights packages state in
their offer and hand out as lists: reach / 100 / the addressable share x the addressable users,
its whole part taken exactly, never above the addressable users."""

# (addressable users, publisher population, reach, the users of the audience at the reach):
# in floating point the whole part falls one short in the first seven (6% of 3,000 is
# 179.99... through an addressable share of 0.07).
EXACT_SIZES = [(210, 3000, 6, 180), (300, 3000, 1, 30), (300, 3000, 8, 240), (600, 3000, 15, 450),
               (600, 3000, 16, 480), (1500, 3000, 29, 870), (1000, 3000, 6, 180), (100, 3000, 4, 100),
               (0, 3000, 1, 0), (50, 0, 1, 0)]


def check_exact_sizes(figures, addressable_ratio, lookalike_size) -> None:
    """Each of EXACT_SIZES in the offer (`figures.lookalike_offer` of the package's
    `addressable_ratio`) and in the list (`lookalike_size`, at the reach as a whole number and
    as a float)."""
    for addressable, population, reach, expected in EXACT_SIZES:
        entry = {figures.OFFERED_ADDRESSABLE: addressable, "publisher_population_size": population}
        offer = figures.lookalike_offer("t", *addressable_ratio(entry), [reach], [None], None, None)
        assert offer["filtered_audiences"][0]["size"] == expected, (addressable, reach)
        assert lookalike_size(entry, reach) == lookalike_size(entry, float(reach)) == expected, (addressable, reach)
