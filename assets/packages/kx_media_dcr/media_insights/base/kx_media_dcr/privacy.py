"""Noise and minimums for every figure a computation publishes that is derived from user counts,
under the one name every lineage imports them by.

The rule of every computation, in short: each figure's noise is drawn once from the task's secret
bound to the publisher's data, the figure's name and the key of the group as the requester
defined it, never from which users matched, so equal figures tell nothing of membership and an
exact re-upload publishes the same values; every count is drawn, a count of nobody included, and
every decision is taken on its noisy value; a person's contribution is bounded before noise;
every training choice and tie-break is a keyed draw; a rate is rounded to a step one user cannot
cross; a computation that adds noise fails closed without a well-formed secret.

Each concern is a module of its own:

- `secret_keys`: the task's secret, its binding to the publisher's data and the key domains;
- `member_digests`: the keyed, order-free digests of a group's members;
- `data_digests`: the order-free digests of the publisher's datasets (`PublisherData`);
- `requester_keys`: the keys of published groups from what the requester sent (`RequestKey`);
- `contribution_bounds`: the types an id and the scopes a seed count in (`TYPES_PER_ID`,
  `SCOPES_PER_SEED`);
- `training_folds`: keyed folds and the random choices of training (`keyed_folds`,
  `TrainingDraws`);
- `held_out_users`: the users held out to measure a model and the noisy counts of the others;
- `figure_noise`: the noise of a count and the minimums under which it is hidden (`FigureNoise`);
- `tie_ranking`: the one order of ranked users, ties by keyed draws (`tie_order`,
  `ranked_order`);
- `quality_rates`: the published rates and curves of a model's quality (`rate_step`,
  `roc_points`);
- `hidden_quality`: a model's quality as a room that hides absolute values publishes it.

A constant or function a test or a node changes is changed in the module that reads it, not here.
"""
from .contribution_bounds import (DROPPED_MEMBERSHIPS, PAST_BOUND, SCOPES_PER_SEED, SPARK_KEPT,  # noqa: F401
                                  TYPES_PER_ID, drop_types_past_bound, dropped_memberships, judged_past_bound,
                                  kept_memberships, kept_seed_scopes, learned_rows, seeds_past_bound, spark_bounded,
                                  spark_dropped_memberships, spark_kept_flags, spark_types_past_bound,
                                  spark_user_types_past_bound)
from .data_digests import (DIGEST_SUMS, DataDigest, PublisherData, ROW_HASH, digest_sums, digests_entry,  # noqa: F401
                           digests_from_entry, frame_digest, frame_digest_of_columns, hashed_rows, rows_digest,
                           spark_data_digest, sql_name, summed_digest)
from .figure_noise import (FigureCounts, FigureDraws, FigureNoise, NOISE_SCALE, clip_count, clip_share,  # noqa: F401
                           hide_below, laplace, noisy_round, share_of, shown, summed_scale)
from .held_out_users import (HELD_OUT_HOME_FIGURE, HELD_OUT_SCOPE_FIGURE, HELD_OUT_SEEDS_FIGURE,  # noqa: F401
                             SCOPE_USERS_FIGURE, SCORED_USERS_FIGURE, held_out_rows, home_past_bound,
                             noisy_held_out_others, noisy_merged_others, noisy_others, others_fold_key, spark_held_out)
from .hidden_quality import (HIDDEN_QUALITY_FIELDS, HIDDEN_QUALITY_GROUPS, hidden_entry,  # noqa: F401
                             hidden_evaluation, hidden_evaluations)
from .member_digests import GroupDigest, group_digest, group_digests, member_hashes, spark_digest_columns  # noqa: F401
from .quality_rates import (CURVE_REACHES, QUALITY_MINIMUM, RATE_DIGITS, RATE_STEPS, STEP_MARGIN_SCALES,  # noqa: F401
                            cut_score, published_area, published_curve, published_rate, published_roc_curve, rate_step, roc_points)
from .requester_keys import (PUBLISHER_REQUEST, RequestKey, RequestKeyPrefix, definition_digest,  # noqa: F401
                             key_parts, upload_digest)
from .secret_keys import (BoundSecret, SECRET_MISSING, SECRET_VARIABLE, bind_data, legacy_seed,  # noqa: F401
                          member_key, read_secret, task_secret, upload_secret)
from .tie_ranking import (RANK_EDGES, RANK_HIGHEST, RANK_LOWEST, RANK_MIDDLES, RANK_STEP,  # noqa: F401
                          RANK_STEPS_PER_DOUBLING, TIE_PURPOSE, published_scores, rank_users, ranked_order,
                          ranking_scores, reach_count, step_scores, tie_order)
from .training_folds import (ROW_WEIGHT_SPREAD, TrainingDraws, keyed_folds, keyed_hashes, row_weights,  # noqa: F401
                             spark_keyed_fold, training_rng, training_seed)
