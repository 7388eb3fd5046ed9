"""The registry of every figure a room kind publishes: its mechanism, what its draw is keyed by,
what one person's presence (or one seed's label) can change of it, and how it multiplies.

Every noise draw names the registered figure it draws for (`drawn`); a name the registry does
not hold is an engine fault, raised before anything is drawn or written. The suites walk what
each room kind's nodes publish and fail on a published key that no entry of the room kind
holds, count the draws a run of one type in one scope takes of each figure and fail where they
are not what its entries enter (a decision among candidates counted once), and the reference's
ledger and each room kind's total are computed from this table alone (tools/privacy_totals.py).
This module reads nothing and imports nothing of the package, so the tool can load it by its
path.

An entry's fields:
- `name`: the draw's figure name (what `privacy.FigureNoise.count`, `FigureCounts.count` and
  `laplace` are called with), or the output key of a figure drawn by no noise. A `family`
  entry also holds every name "<name>.<anything>" (a count per model-quality field, a model
  choice per candidate).
- `rooms`: the room kinds (ROOMS) that publish it.
- `keys`: the keys under which it appears in the JSON the nodes publish.
- `mechanism`: one of MECHANISMS.
- `keyed`: what its draw is keyed by: "U" the type's upload (the digest of its ids) with the
  group's parts, "L" a list's definition or a seed list's request, "P" the publisher's data
  alone; "-" for a figure with no draw.
- `per`: what multiplies it for one person: "type" (once per audience type of the upload that
  holds the person), "scope" (once per type and scope), "list" (once per list or seed list that
  holds the person), "request" (once per request of lists, however many of its lists hold the
  person: the lists share its budget), "data" (once per publisher data: no upload draws it
  again), "data_scope" (once per publisher data and scope the person is in).
- `epsilon`: the loss of one draw for one person; None where the figure has a bound instead
  (`bound` says it).
- `entered`: how many of its draws one person enters at one type, one scope and one segment
  (with demographics where the room kind reads them).
- `alike`: a member and an id of nobody move it alike (the requester's own ids): it costs the
  uploaded id, never tells membership, and no total counts it.
- `reveals`: the output hands out membership outright (a list downloaded, a length counted).
- `unreached`: (room kind or "*", why) where the suites' room runs publish none of its keys.
- `note`: what the ledger says of it beside its bound.
- `where`: the functions that publish it, by module.
"""
from typing import Dict, FrozenSet, NamedTuple, Optional, Tuple

# The room kinds, and what the reference calls each: the room and compute versions each covers (the
# lookalike rooms v0 to v2 and compute v0 carry packages 0.1.0 to 0.3.0; computes v1 and v2 carry
# compute-v1, v3 compute-v3; data labs v11 and v12 carry AB media's package, v13 on their own).
ROOMS: Dict[str, str] = {
    "media_insights_sqlite": "Media insights, SQLite (computes v0 to v3)",
    "media_insights_spark": "Media insights, Spark (computes v4 and v5)",
    "lookalike": "Lookalike rooms v0-v2, compute v0 (0.1.0-0.3.0)",
    "lookalike_computes": "Lookalike computes v1 to v3",
    "ab": "AB media (computes v0 to v7)",
    "data_lab": "Data labs v11 to v15",
}
MECHANISMS: Dict[str, str] = {
    "laplace": "Laplace count",
    "noisy_rate": "rate plus Laplace",
    "rate": "rate rounded to the step",
    "cut": "cut score",
    "rank": "rank rule, keyed ties",
    "support": "support noise of the seed bound",
    "model": "Laplace on a model's values",
    "derived": "post-processing of published figures",
    "exact": "exact figure",
    "list": "list",
}
PER: Tuple[str, ...] = ("type", "scope", "list", "request", "data", "data_scope")

MI = ("media_insights_sqlite", "media_insights_spark")
LOOKALIKE = ("lookalike", "lookalike_computes")
AB = ("ab", "data_lab")
EVERY_ROOM = tuple(ROOMS)
# The gates on a type's other users in a scope: what the scope's users' draw decides.
SCOPE_USERS = ("a scope's matchable users, the same draw in every type and upload: less the type's seed draw, the "
               "gate on its other users")
# The counts of the held-out others: the users of the others' fold, drawn for the publisher's data.
HELD_OUT_USERS = ("the users of the others' fold a scope's own figures judge, once per scope and publisher data (a"
                  " user is judged in at most 2 scopes, each a draw); less a type's draw, the count of its held-out"
                  " others")
HOME_USERS = ("the users of the others' fold whose home scope it is, once per scope and publisher data (a user has"
              " one); summed over a type's evaluated scopes, less its draw, the merged held-out others")
FOLD_SEEDS = "a type's seeds among the users of the others' fold its scope's figures judge, per evaluated scope"
MERGED_SEEDS = "a type's seeds among the users of the others' fold at home in its evaluated scopes, after the merge"
# The held-out tables of an AB evaluation, each drawn apart.
AB_TABLES = ("the whole table, and one more for each of the HOWSO and KNN samples that the users exceed"
             " (HOWSO_MAX_ROWS, KNN_MAX_ROWS): 3 past both, as entered; below both, 1")
# Why the suites' AB and data-lab runs reach no held-out count of the quality report.
HIDDEN_QUALITY = "the suites' AB runs hold out too few users: the report hides every model"
SPARK_QUALITY = ("media_insights_spark", "the suite's Spark room holds out too few users: its report hides every model")


class Figure(NamedTuple):
    name: str
    rooms: Tuple[str, ...]
    keys: Tuple[str, ...]
    mechanism: str
    keyed: str = "-"
    per: str = "type"
    epsilon: Optional[float] = None
    entered: int = 1
    bound: str = ""
    alike: bool = False
    reveals: bool = False
    family: bool = False
    # A per-scope figure that the bound on the scopes a user enters does not limit (each scope more
    # is one more figure of the user), so its room kind has no whole total for one upload. The
    # held-out counts are not: every held-out user is judged in a bounded number of scopes.
    held_out: bool = False
    unreached: Tuple[Tuple[str, str], ...] = ()
    note: str = ""
    where: str = ""


def _count(name, rooms, keys, scale, keyed="U", per="type", entered=1, **more) -> Figure:
    return Figure(name, rooms, keys, "laplace", keyed, per, round(1.0 / scale, 6), entered, **more)


FIGURES: Tuple[Figure, ...] = (
    # ---------------------------------------------------------------- every room kind
    Figure("ingest.report", EVERY_ROOM, ("num_ingested_rows", "num_deduplicated_rows", "rows_with_empty_id"),
           "exact", alike=True, bound="the rows of the requester's own upload", where="ingest",
           unreached=(("lookalike", "rooms v0 and v1 ingest the audiences with the matching and report nothing"),
                      ("ab", "the suites' AB runs start from the stored datasets"),
                      ("data_lab", "the suites' data-lab runs start from the stored datasets"))),
    # What the ingestion of the publisher's embeddings reports beside its rows read: the values it
    # stored as 0.0 because they were missing or no number. Exact counts of the publisher's own
    # rows, which no upload enters; no requester's grant retrieves the report.
    Figure("ingest.embeddings", EVERY_ROOM, ("num_missing_values", "num_unreadable_values"), "exact", per="data",
           bound="the publisher's own embeddings: values missing or unreadable, which no upload enters",
           where="ingest.ingest_embeddings, embeddings.ingest_embeddings",
           unreached=tuple((room, "the suite's rooms ingest no embeddings: each lineage's embeddings test checks"
                                  " the report's keys (published_keys.check_registered)")
                           for room in EVERY_ROOM if room != "media_insights_sqlite")),
    # The memberships the bound of types an id counts in drops as the upload is read, per type:
    # an exact function of the upload and the task's secret (which types an id keeps is a keyed
    # draw), never of the publisher's data or of which ids matched.
    # The AB rooms from v2 on and the data labs, which ingest no audiences, tell it in the overlap
    # statistics.
    Figure("ingest.types_bound", EVERY_ROOM, ("memberships_dropped_per_type",), "exact", alike=True,
           bound="the requester's own upload and the task's secret alone: the memberships of each type the bound"
                 " of types an id counts in drops, none of the publisher's data", where="ingest; overlap",
           unreached=(("lookalike", "rooms v0 and v1 ingest the audiences with the matching and report nothing"),
                      ("ab", "the suites' AB v0 and v1 runs start from the stored datasets, and their overlap"
                             " statistics leave the drop to the ingestion report"))),
    Figure("insights.shares", EVERY_ROOM, ("share_in_overlap", "share_in_addressable_audience", "affinity_ratio",
                                          "share", "affinity"), "derived",
           bound="shares and ratios of published counts", where="insights"),
    Figure("insights.possible_values", EVERY_ROOM, ("possible_values",), "exact", per="data",
           bound="the values the publisher's data hold: a value one person alone holds is listed",
           where="insights"),
    Figure("model_quality.rates", EVERY_ROOM, ("fpr", "tpr", "auc", "jaccard", "precision", "recall",
                                               "score", "scores", "points", "roc"), "rate", per="scope",
           bound="one held-out user moves a rate by at most 1/P (P the smaller held-out count), under half the step;"
                 " the area is that under the published points, never the exact pairs' area",
           where="privacy.rate_step, published_rate, published_area, roc_points; quality_figures.published_evaluation",
           unreached=(("lookalike", "the suite's room runs retrieve no quality report"), SPARK_QUALITY)),
    Figure("ranking", EVERY_ROOM, (), "rank", per="scope",
           bound="scores rounded to ln 2 / 16 in log-odds, users of one step in an order drawn for every upload;"
                 " one user moves the order only through the model's scores",
           where="privacy.ranked_order, rank_users, tie_order, published_scores"),
    Figure("seed_support", EVERY_ROOM, (), "support", "U", "scope",
           bound="Laplace of scale 2 on each part's support: e^(1/2) a decision, composed over the distinct parts"
                 " a seed's row reaches (where model_values are drawn, the boosted trees read theirs at T/0.15,"
                 " inside that bound, and the logistic model none); the structure is not inside the bound"
                 " (measured: the micro-cluster guard)",
           where="seed_bound.SupportNoise, bound_booster, bound_linear"),
    # A model's values (the boosted trees' leaves' gradient and hessian sums and their start, the
    # logistic model's coefficients), each drawn once, keyed by the digest of the users it holds,
    # at the scale one seed's rows (of user weight 1 in all) move it by: one seed moves at most 1
    # through one model, the trees' keep decisions on their support included. Entered: the draws
    # one seed's rows meet in one boosted model (two of each of its ten trees and the start; the
    # logistic model's are one). Not drawn until `model_noise.VALUES_DRAWN`.
    Figure("model_values", EVERY_ROOM, (), "model", "U", "scope", entered=21,
           bound="not drawn by the rooms yet (model_noise.VALUES_DRAWN: the seed bound's guards hold a block's halves"
                 " tied upload by upload, which fresh noise cannot keep): a model's values are exact in the seeds a"
                 " kept part rests on, and a twin of a target's surroundings planted in the same upload reads them."
                 " Where drawn, at most e^1 for everything one seed moves through one model: the boosted trees' leaves"
                 " learned again from Laplace sums of gradients (scale T/0.53) and hessians (T/(4 x 0.27)) at user"
                 " weights cut to 1, their counts of seeds read at T/0.15 (of seed_support's draws), the start at"
                 " 2/0.05 on the classes' weights; T = 10 trees a seed's rows reach. The logistic model's"
                 " coefficients learned again at C = 0.001 from rows cut to a quarter of the root of their length"
                 " and one vector of density exp(-|b| / (2 C R)) added. Per model, not per upload: a type's models"
                 " (its scopes' and evaluation's) each add their own",
           where="model_noise.ModelNoise, BoostedValues, perturbed_linear; seed_bound.bound_booster, bound_linear"),
    # The nearest-neighbour kind's counts of seeds and of other users over regions that no label
    # chose (fitted on a keyed sample of at most 4,000 of the publisher's users, chosen by the
    # secret and each user's id alone): a seed's row lies in one region of the partition, whose
    # two counts its label moves by 1, and in the model's count of seeds that sizes the regions.
    Figure("neighbour_regions", MI + ("lookalike_computes",) + AB, (), "support", "U", "scope", entered=3,
           bound="Laplace on each region's count of seeds and of other users (scales s and o, 1/s + 1/o = 0.9),"
                 " of scale 20 on the model's count of seeds: a seed's label moves 3 of them by 1, e^0.95 a model,"
                 " for every score, list, figure and refusal of the nearest-neighbour kind",
           where="neighbour_regions.region_counts, noisy_seed_total, region_sample, SeedNeighbours"),
    Figure("lists.lookalike", EVERY_ROOM, (), "list", per="list", reveals=True,
           bound="the ranking's first users at the reach's size; one that leaves out the seed tells which ids matched",
           where="score_users, activation.lookalike_users"),
    # ---------------------------------------------------------------- the held-out users' counts
    # The held-out others of a type are the users of one fold of the secret alone that the type
    # does not hold: counted for the publisher's data, once per scope, less the type's seeds.
    _count("held_out.scope_users", MI, (), 10, "P", "data_scope",
           bound=HELD_OUT_USERS, where="privacy.noisy_held_out_others"),
    _count("held_out.scope_users", AB, (), 10, "P", "data", 3,
           bound="the users of the others' fold in a held-out table, once per table and publisher data: " + AB_TABLES
                 + "; less a type's draw, its held-out others",
           where="privacy.noisy_held_out_others; score_users.score_users_for_model_evaluation"),
    _count("held_out.scope_users", ("lookalike_computes",), (), 5, "P", "data_scope",
           bound=HELD_OUT_USERS, where="privacy.noisy_held_out_others"),
    _count("held_out.home_users", MI, (), 10, "P", "data", bound=HOME_USERS, where="privacy.noisy_merged_others"),
    _count("held_out.home_users", ("lookalike_computes",), (), 5, "P", "data", bound=HOME_USERS,
           where="privacy.noisy_merged_others"),
    _count("held_out.fold_seeds", MI, (), 10, per="scope", bound=FOLD_SEEDS, where="privacy.noisy_held_out_others"),
    _count("held_out.fold_seeds", AB, (), 10, entered=3,
           bound="a type's seeds among the users of the others' fold in each of its held-out tables: " + AB_TABLES,
           where="privacy.noisy_held_out_others; score_users.score_users_for_model_evaluation"),
    _count("held_out.fold_seeds", ("lookalike_computes",), (), 5, per="scope", bound=FOLD_SEEDS,
           where="privacy.noisy_held_out_others"),
    _count("held_out.fold_seeds", MI, (), 10, bound=MERGED_SEEDS, where="privacy.noisy_merged_others"),
    _count("held_out.fold_seeds", ("lookalike_computes",), (), 5,
           bound=MERGED_SEEDS + "; the merge of one scope reuses that scope's draws and draws none (entered as"
                 " drawn from two scopes on: at one type and one scope the count is one draw high)",
           where="privacy.noisy_merged_others; score_users._merged_others"),
    # ---------------------------------------------------------------- media insights
    _count("overlap.advertiser_size", MI, ("advertiser_size",), 10, alike=True, where="overlap.published_sizes"),
    _count("overlap", MI, ("overlap_size",), 10, where="overlap.published_sizes"),
    _count("insights.total_publisher", MI, ("total_publisher",), 10, "P", "data", where="insights"),
    _count("insights.addressable_audience_size", MI, ("addressable_audience_size",), 10, "P", "data", 6,
           bound="one group of each of the six aggregations holds the person", where="insights"),
    _count("insights.count_users_overlap", ("media_insights_sqlite",), ("count_users_overlap",), 10, entered=6,
           bound="3k + 3 rows for k segments, with demographics", where="db.published_figure_count"),
    _count("insights.count", ("media_insights_spark",), ("count_users_overlap",), 10, entered=6,
           bound="3k + 3 rows for k segments, with demographics", where="insights.published_count"),
    _count("insights.audience_size", ("media_insights_spark",), (), 10, entered=0,
           bound="the share's divisor, the overlap's draw read back: drawn only for an overlap without statistics,"
                 " in place of the overlap's (every room's overlap writes them)",
           where="insights.audience_sizes"),
    _count("lookalike.scope_seed", MI, (), 10, per="scope", bound="decides only which scopes learn",
           where="score_users.scope_admits"),
    _count("lookalike.scope_users", MI, (), 10, "P", "data_scope", bound=SCOPE_USERS,
           where="privacy.noisy_others, score_users.scope_admits"),
    _count("seed_audience_size", MI, ("seed_audience_size",), 10,
           bound="one draw decides offers, lists and whether quality shows",
           where="score_users.seed_shown, lookalike_offers, activation"),
    Figure("lookalike.offer", MI, ("addressable_audience_size", "addressable_audience_ratio", "reach",
                                   "reaches", "size"), "derived",
           bound="the seed's draw and the scored users (the publisher's data)",
           where="quality_figures.offered_addressable, reach_size; lookalike_offers"),
    _count("exclusion_targeting.size", MI, ("size",), 10, where="exclusion_targeting"),
    _count("model_quality", ("media_insights_sqlite",), (), 10, per="scope", family=True,
           bound="the held-out seeds' count, per evaluated scope, of which a held-out seed enters those of at most 2"
                 " scopes: with the held-out others' (held_out.scope_users) it sets the rates' steps",
           where="quality_figures.quality_shown, rate_step; score_users.HeldOutUsers"),
    _count("model_quality", ("media_insights_spark",), ("test_set_positive_examples_size",), 10, per="scope",
           family=True,
           bound="the held-out seeds' count, per evaluated scope, of which a held-out seed enters those of at most 2"
                 " scopes, shown: with the held-out others' (held_out.scope_users) it sets the rates' steps",
           where="quality_figures.quality_shown, rate_step; TrainingTable.unjudged, held_out_others",
           unreached=(SPARK_QUALITY,)),
    _count("model_quality", MI, ("test_set_size",), 10, family=True,
           bound="the held-out seeds' count after the merge; the held-out size adds the merged others'"
                 " (held_out.home_users)",
           where="quality_figures.quality_shown; score_users._scored_type", unreached=(SPARK_QUALITY,)),
    _count("model_quality", MI, ("sample_size",), 10, per="scope", family=True,
           bound="the nearest-neighbour sample's size", where="quality_figures.published_quality_count",
           unreached=(SPARK_QUALITY,)),
    Figure("model_quality.distances", MI, ("rolling_full", "rolling_hundred"), "exact",
           per="scope", bound="one held-out user moves a mean of the c best-ranked by about its distance over c",
           where="model_quality.ModelEvaluationDistanceToEmbedding",
           unreached=(("media_insights_sqlite", "published only where the publisher's embeddings are read"),
                      SPARK_QUALITY)),
    Figure("model_quality.distances", ("lookalike_computes",), ("DISTANCE_TO_EMBEDDING",), "exact", per="scope",
           bound="to six decimals, to the centroid of a keyed half of the held-out seeds",
           where="models.distance_to_seed"),
    Figure("lists.retargeting", MI, (), "list", reveals=True, bound="exactly the matched users",
           where="retarget.retargeting"),
    Figure("lists.exclusion_targeting", MI, (), "list", reveals=True, bound="the publisher's users less the matched",
           where="exclusion_targeting.exclusion_targeting"),
    # ---------------------------------------------------------------- lookalike
    _count("audience_size", LOOKALIKE, ("advertiser_size", "audience_size"), 5, alike=True,
           where="noisy_counts.noisy_counts"),
    _count("overlap", LOOKALIKE, ("overlap", "overlap_size"), 5, where="noisy_counts.noisy_from_counts"),
    _count("insights.count", LOOKALIKE, ("count_users_overlap", "count"), 5, entered=3,
           bound="3k + 3 rows for k segments, with demographics, from 2k + 1 draws: those of the groups of the three"
                 " pairs of columns a person is in; a segment's, an age's and a gender's rows are sums of a pair's"
                 " draws (a segment's of the pair of fewer groups), drawing none of their own",
           where="noisy_counts.noisy_grid, summed_grid; insights._finer"),
    _count("insights.modelled_audience", LOOKALIKE, (), 5, "L", "request", 5,
           bound="the lists of one request share one budget: a seed's nested lists read as bands of its ranking, a"
                 " person in one band of each seed's, each band's size (its users are the publisher's, not the"
                 " requester's ids), overlap and the rows of the three pairs of columns drawn at 5 times the"
                 " request's seeds, the other rows sums of those: one list's 5 draws in all, whatever the number"
                 " of lists",
           where="noisy_counts.NestedLists; insights.prepare_advertiser_data_for_created_audiences",
           note="drawn under the names above, keyed by the band"),
    Figure("insights.population", LOOKALIKE, ("relevant_users", "addressable_audience_size"), "exact", per="data",
           bound="exact figures of the publisher's data: one person moves them by 1",
           where="insights._population, _create_affinities"),
    _count("lookalike.scope_seed", LOOKALIKE, (), 5, per="scope", bound="decides only which scopes learn",
           where="noisy_counts.scope_admits"),
    _count("lookalike.scope_users", LOOKALIKE, (), 5, "P", "data_scope", bound=SCOPE_USERS,
           where="privacy.noisy_others, noisy_counts.scope_admits"),
    Figure("lookalike.reach_sizes", LOOKALIKE, ("audience_size", "size", "reach"), "derived",
           bound="the reach's share of the population, at most the scored users", where="offer.reach_sizes"),
    _count("model_quality", ("lookalike_computes",), (), 5, per="scope", family=True,
           bound="the held-out seeds' count, per scope (a held-out seed in those of at most 2 scopes): with the"
                 " held-out others' (held_out.scope_users) it sets the rates' steps",
           where="score_users._quality_steps, judged_scopes_bounded, others_fold"),
    _count("model_quality", ("lookalike_computes",), (), 5, family=True,
           bound="the held-out seeds' count after the merge, with the merged others' (held_out.home_users) the"
                 " merged rates' steps; the merge of one scope reuses that scope's draw and draws none (entered as"
                 " drawn from two scopes on: at one type and one scope the count is one draw high)",
           where="score_users._quality_steps, _post_merge_quality, _merge_key"),
    # The area and the Jaccard score of a report are read off its curve as published (its points'
    # rates rounded to the steps of the noisy held-out counts) and off those counts: no draw of
    # their own, in every scope and after the merge.
    Figure("model_quality.auc", ("lookalike_computes",), ("auc",), "derived", per="scope",
           bound="the area under the published curve's points, joined by straight lines",
           where="models.curve_area, curve_jaccard; score_users._evaluate"),
    Figure("model_quality.jaccard", ("lookalike_computes",), ("JACCARD",), "derived", per="scope",
           bound="read off the published curve at the share of the users the ranking selects, with the noisy"
                 " held-out counts (model_quality, held_out.scope_users)",
           where="models.curve_jaccard; score_users._evaluate, _selected_share"),
    Figure("model_choice", ("lookalike_computes",), ("model_name",), "noisy_rate", "U", "scope", 0.5,
           family=True, bound="the best noisy validation area (Laplace of 4 / n), ties in a keyed order",
           where="models.chosen"),
    # ---------------------------------------------------------------- AB media and data labs
    _count("overlap", AB, ("overlap_size",), 10,
           bound="one draw: the insights read it back as the type's size, which decides whether its rows show",
           where="overlap.overlap_count; request_keys.recorded_overlap_counts"),
    Figure("overlap.advertiser_size", AB, ("advertiser_size",), "exact", alike=True,
           bound="the requester's own ids", where="overlap.overlap_statistics"),
    _count("insights.addressable_users", AB, ("addressable_audience_size",), 10, "P", "data", 6,
           bound="one group of each of the six aggregations holds the person", where="insights._insights"),
    _count("insights.count", AB, ("count_users_overlap",), 10, entered=6,
           bound="3k + 3 rows for k segments, with demographics",
           where="insights._insights"),
    Figure("insights.publisher", AB, ("total_publisher", "data_attributes"), "exact", per="data",
           bound="exact figures of the publisher's data: one person moves the total by 1",
           where="insights._insights, data_attributes"),
    _count("audience_size", AB, ("audience_size",), 10, "L", "list", where="activation.noisy_list_size"),
    _count("lookalike.seed_users", AB, ("number_of_test_seed_users", "seed_users"), 10, "L", "list",
           bound="one draw for the gate, the test seeds and the band tree's root",
           where="lookalike_audience_statistics.noisy_seed_size"),
    _count("lookalike.scored_users", AB, (), 10, "P", "data",
           bound="the scored users; less the seed list's draw, the gate and the area's step on the other users",
           where="privacy.noisy_others, lookalike_audience_statistics.noisy_other_size"),
    _count("lookalike.reach.seed_users_found", AB, ("seed_users_found", "precision", "recall"), 10, "L", "list", 5,
           bound="a seed user enters at most five nodes of the band tree besides the root",
           where="lookalike_audience_statistics.found_at_reaches"),
    Figure("lookalike.auc_pairs", AB, ("auc",), "noisy_rate", "L", "list", 0.1,
           bound="one user added to a class enters at most max(P, N) of the P N pairs",
           where="lookalike_audience_statistics.noisy_area_under_roc"),
    Figure("lookalike.reaches", AB, ("reach",), "exact", per="data", bound="the fixed reaches: no data enters them",
           where="lookalike_audience_statistics"),
    Figure("lookalike.scored", AB, ("number_of_scored_users", "sample_size", "size"), "exact", per="data",
           bound="the publisher's data (the cap): no seed enters them", where="lookalike_audience_statistics"),
    _count("model_quality.test_set_positive_examples_size", AB, ("test_set_positive_examples_size",
                                                                 "test_set_size"), 10, entered=3,
           bound="the held-out seed users of a type in each of its held-out tables, each published: " + AB_TABLES,
           where="score_users.score_users_for_model_evaluation, published_quality",
           unreached=(("*", HIDDEN_QUALITY),)),
    Figure("data_lab.statistics", ("data_lab",), (), "exact", per="data",
           bound="exact counts and shares of the publisher's own datasets; no upload enters",
           where="data_lab.compute_statistics", note="its document is not yet walked by the suites"),
    Figure("lists.ab", AB, (), "list", per="list", reveals=True,
           bound="an advertiser audience's users, rule-based lists: exact membership and length",
           where="segmentation.audience_users"),
)

# The records a node writes only for the nodes after it, by room kind: no grant retrieves them
# and every figure read from them is published through an entry above.
INTERNAL: Dict[str, Dict[str, str]] = {
    "media_insights_sqlite": {"scopes.json": "the training data's scopes, read by the scoring",
                              "scored_users.json": "the scored users, read by the offers and the quality report"},
    "lookalike": {"scopes.json": "the training data's scopes, read by the scoring",
                  "scored_users.json": "the scored users, read by the audience sizes and the lists",
                  "activated_audience_users.json": "the activated lists, read by the modelled audiences' insights"},
}
INTERNAL["lookalike_computes"] = INTERNAL["lookalike"]
INTERNAL["media_insights_spark"] = {
    "training_data.json": "the training data's scopes and columns, read by the scoring",
    "scored_users.json": "the scored users, read by the offers and the quality report",
    "audience_type_uploads.json": "the digests of the types' uploads, read by the nodes that key draws by them",
    "publisher_data.json": "the digests of the publisher's datasets, read by the nodes that key draws by them",
}
INTERNAL["ab"] = {"overlap.metadata.json": "the overlap's counts per type, read by the statistics and the insights"}
INTERNAL["data_lab"] = INTERNAL["ab"]

_NAMES: FrozenSet[str] = frozenset(figure.name for figure in FIGURES)
_FAMILIES: FrozenSet[str] = frozenset(figure.name for figure in FIGURES if figure.family)


class UnregisteredFigure(RuntimeError):
    """A draw for a figure the registry does not hold: a fault of the package, never of input."""


def registered(name: str) -> bool:
    """Whether `name` is a registered figure, or a member "<family>.<part>" of a family."""
    if name in _NAMES:
        return True
    family, dot, _ = name.rpartition(".")
    return bool(dot) and family in _FAMILIES


def drawn(name: str) -> str:
    """`name`, the figure a draw is about to be taken for; raises `UnregisteredFigure` where the
    registry does not hold it."""
    if name in _NAMES or registered(name):
        return name
    raise UnregisteredFigure(f"Engine fault: a noise draw names the unregistered figure {name!r}")


def unreached_in(figure: Figure, room: str) -> str:
    """Why the suites' runs of `room` publish none of the figure's keys, or ""."""
    return next((why for where, why in figure.unreached if where in ("*", room)), "")


def of_room(room: str) -> Tuple[Figure, ...]:
    """The entries that room kind `room` publishes."""
    return tuple(figure for figure in FIGURES if room in figure.rooms)


def published_keys(room: str) -> FrozenSet[str]:
    """Every JSON key under which room kind `room` publishes a figure."""
    return frozenset(key for figure in of_room(room) for key in figure.keys)
