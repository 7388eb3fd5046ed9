# The scoring of the configured computes: per scope the best of three scorers (XGB, LOGIT,
# KNN, see `models`) learns the audience, its training data is prepared by a node of its own,
# and a model-quality report measures every scorer on users that no model trained on.
from dataclasses import dataclass  # noqa: E402

from . import models, neighbour_regions  # noqa: E402
from .config import ModelEvaluationConfig, ModelEvaluationType  # noqa: E402
from .noisy_counts import request_key  # noqa: E402

MIN_CLASS_SIZE = 10
MODEL_QUALITY_REPORT_FILE = "model_quality_report.json"
# The scorer is chosen per scope: each audience names the one of its heaviest scope.
del MODEL_NAME


def prepare_training_data(  # noqa: F811
    db_path: str, output_dir: str, relevant_users_path: str, segments_file: str, matching_db_path: str,
    merged_db_path: str, embeddings_file: Optional[str] = None, demographics_file: Optional[str] = None,
) -> List[Tuple[str, int]]:
    """Writes one training file per scope and "scopes.json" to `output_dir`,
    working in the scratch database `db_path`; returns the (audience-type text,
    number) pairs sorted by text."""
    # The scratch database holds users' audience flags, and the training files the same: a
    # preparation that fails leaves none of them.
    written = [db_path, os.path.join(output_dir, SCOPES_FILE)]
    with fail_closed(written):
        cur, connection = db.create_cursor(db_path, output_dir)
        try:
            return _prepare_training_data(
                cur, db_path, segments_file, merged_db_path, relevant_users_path, matching_db_path,
                output_dir, demographics_file, embeddings_file, written,
            )
        finally:
            connection.close()


def train_model(input_df: pd.DataFrame, target_audience_column: str, other_audience_columns, audience: str,  # noqa: F811
                scope: str, candidates: Sequence[str] = models.MODEL_NAMES, *,
                draws: Optional[TrainingDraws] = None) -> Optional[models.FittedModel]:
    """The best of the candidate scorers for membership of the audience, chosen
    on validation users and judged on test users (see `models`), or None when the
    seed or the counterfactual has fewer than ten users. Its random choices come from
    `draws` (the scoring's, keyed by the seed's upload and the scope; keyed by the task's
    secret alone when not given)."""
    start = time.time()
    draws = draws or TrainingDraws.of_task(scope)
    data, features = _training_rows(input_df, target_audience_column)
    if data is None:
        return None
    # The test seed users follow from a hash keyed with the task's secret and the seed's upload,
    # the other test users from one keyed with the secret alone (`models.held_out_users`).
    seeds = (input_df[target_audience_column] == 1).to_numpy()
    test_mask = models.held_out_users(input_df["user_id"], seeds, draws.secret, draws.request)
    # A seed user's rows past the bound on its scopes are never learned from. Held out, a user is
    # judged only in the scopes `judged_scopes_bounded` chooses (for a seed, those it trains in):
    # the evaluation leaves the others' test rows out.
    learned = ~input_df[PAST_BOUND].to_numpy() if PAST_BOUND in input_df.columns else True
    test, rest = data[test_mask], data[~test_mask & learned]
    training_positions, validation_positions = models.holdout_split(rest[LABEL].to_numpy(), draws.seed("validation"))
    training, validation = rest.iloc[training_positions], rest.iloc[validation_positions]
    distinct = training
    training = _resampled(training[training[LABEL] == 1], training[training[LABEL] == 0], draws)
    # The nearest-neighbour scorer's regions are fitted on a keyed sample of every user of the
    # scope: the training part was chosen by the labels (the held-out seeds, the seeds past the
    # bound, the stratified split).
    regions = neighbour_regions.region_rows(data, data["user_id"].to_numpy(), seed_bound.SupportNoise.of(draws),
                                            features) if "KNN" in candidates else None
    fitted = models.choose_model(training, LABEL, features, validation, candidates, draws=draws, distinct=distinct,
                                 regions=regions)
    fitted.test_labels = test[LABEL].to_numpy()
    fitted.test_scores = fitted.score(test)
    fitted.test_users = input_df["user_id"].to_numpy()[test_mask]
    logger.debug(
        "Model fitting finished in a total of %d seconds; chose %s (validation AUC %s).",
        int(time.time() - start), fitted.name, fitted.validation_auc,
    )
    return fitted


def train_models(scopes: Dict[str, dict], audience_types: List[str], training_data_dir: str, noise,  # noqa: F811
                 requests: Optional[Dict[str, str]] = None):
    """(the fitted scorers by scope and audience text, the rows of every scope). A scope learns
    an audience when the noisy counts of its seed and of its other matchable users reach the
    minimums (`noise`, the computation's, keyed by the publisher's data it reads)."""
    return _train_models(scopes, audience_types, training_data_dir, noise, requests)


def _scoring_rows(frame: pd.DataFrame) -> pd.DataFrame:  # noqa: F811
    """Every relevant user of a scope, with the flag of whether the user is matchable: the
    quality is judged among the matchable users."""
    return frame


def _scores(model: models.FittedModel, frame: pd.DataFrame) -> np.ndarray:  # noqa: F811
    return model.score(frame)


# Model quality is shown only where the held-out seed users and the other held-out users it
# is measured on each number at least this many (noisy counts); else every figure is hidden.
MODEL_QUALITY_MINIMUM = 150
FIGURE_TEST_POSITIVES = "model_quality.test_set_positive_examples_size"


@dataclass(frozen=True)
class HeldOutCounts:
    """The noisy counts of the held-out seed users and other users that a report's figures are
    judged on, and the steps its curve's true- and false-positive rates are rounded to."""

    seeds: int
    others: int
    steps: Tuple[float, float]


def _quality_steps(noise, positives, others: int, others_scale: float, request: bytes,
                   scope: Optional[str]) -> Optional[HeldOutCounts]:
    """Whether the quality measured on these held-out users (ids of the seed users, and the
    noisy count of the others, `others`, whose noise has the spread of `others_scale`) may be
    shown: both noisy counts of distinct users reach the minimum, the seed users' noise keyed by
    the audience's request digest and the scope (None after the merge of several). Where it is,
    the steps its curve's true- and false-positive rates are rounded to, by the same noisy
    counts (`privacy.rate_step`), with both counts; None where it is hidden."""
    seeds = noise.count(FIGURE_TEST_POSITIVES, request_key(request, "held_out", scope), len(set(positives)))
    if not (privacy.shown(seeds, MODEL_QUALITY_MINIMUM) and privacy.shown(others, MODEL_QUALITY_MINIMUM)):
        return None
    return HeldOutCounts(seeds, others, (privacy.rate_step(seeds, noise.scale), privacy.rate_step(others, others_scale)))


def _evaluate(types, labels, scores, ties, share: float, features, selected_mask, seed_mask,
              counts: Optional[HeldOutCounts], draws: Optional[TrainingDraws] = None,
              stepped: bool = False) -> dict:
    """The figures of each evaluation type; hidden (null, or empty ROC points) where `counts` is
    None, the ROC points' rates rounded to its steps otherwise, the held-out users ranked with
    their tie keys `ties` (`privacy.tie_order`). The area and the Jaccard score are read off those
    points (`models.curve_area`, `models.curve_jaccard` at `share` of the held-out users
    selected, with the noisy counts): no draw of their own. `draws` (keyed by the seed's upload
    and the scope) draw the sample the distances take the seed's centroid from. `stepped` scores
    are whole numbers of steps already (places, `privacy.ranked_order`)."""
    report = {}
    shown = counts is not None
    points = models.published_points(labels, scores, ties, counts.steps, stepped) if shown else None
    for kind in types:
        if kind is ModelEvaluationType.ROC_CURVE:
            report[kind.value] = ({"auc": models.curve_area(points), **points} if shown and points["fpr"]
                                  else dict(models.HIDDEN_ROC))
        elif kind is ModelEvaluationType.JACCARD:
            report[kind.value] = (models.curve_jaccard(points, share, counts.seeds, counts.others) if shown
                                  else None)
        elif kind is ModelEvaluationType.DISTANCE_TO_EMBEDDING:
            rng = draws.rng("distance_centroid") if draws is not None else None
            report[kind.value] = (models.distance_to_seed(features, selected_mask, seed_mask, rng) if shown
                                  else {"selected": None, "all": None})
    return report


def judged_scopes_bounded(frames: Dict[str, pd.DataFrame], seeds: Dict[str, np.ndarray], secret: bytes,
                          request: bytes) -> Dict[str, np.ndarray]:
    """Per scope that loses any, the mask over its rows (`frames[scope]`, every relevant user;
    `seeds[scope]` true for the audience's seed users) of the held-out users whom its own
    quality figures of the audience leave out. A user is held out in every scope that holds it,
    so without a bound the held-out counts and rates of many scopes were each one more figure of
    the user; each held-out user, seed or not, matchable or not (a scope's selection and
    distances read every held-out user), is judged in at most `privacy.SCOPES_PER_SEED` of the
    scopes that hold it (`privacy.judged_past_bound`), which for a seed are the scopes it trains
    in. Taken once per audience over every scope, the type's models or not; only the ids of more
    than that many scopes are hashed, and a publisher of no more scopes than the bound loses
    nobody and costs nothing. The choice reads a user's id, scopes and the secret alone, so an
    other user of the others' fold is judged in the scopes `others_fold` judges it in, for every
    audience. The merged figures count a user once, by its best place over every scope, and are
    not bounded by it."""
    if len(frames) <= privacy.SCOPES_PER_SEED:
        return {}
    rows = {scope: np.flatnonzero(models.held_out_users(frame["user_id"], seeds[scope], secret, request))
            for scope, frame in frames.items()}
    return masks_past_bound(frames, rows, privacy.judged_past_bound, secret)


@dataclass(frozen=True)
class OthersFold:
    """The users of the fold that holds out every audience's other users, per scope, label
    ignored: a function of the publisher's data alone, the same for every audience. `judged`
    masks a scope's rows of them that its own figures judge (`judged_scopes_bounded`'s choice),
    `home` those whose home scope it is (the first of their judged scopes, one a user:
    `privacy.home_past_bound`); both over every relevant user, matchable or not."""

    judged: Dict[str, np.ndarray]
    home: Dict[str, np.ndarray]


def others_fold(frames: Dict[str, pd.DataFrame], secret: bytes) -> OthersFold:
    """The `OthersFold` of the scopes' rows `frames` (every relevant user of each scope), taken
    once for all audiences."""
    fold = {scope: models.others_fold_users(frame["user_id"], secret) for scope, frame in frames.items()}
    rows = {scope: np.flatnonzero(mask) for scope, mask in fold.items()}
    unjudged = (masks_past_bound(frames, rows, privacy.judged_past_bound, secret)
                if len(frames) > privacy.SCOPES_PER_SEED else {})
    away = masks_past_bound(frames, rows, privacy.home_past_bound, secret) if len(frames) > 1 else {}
    return OthersFold({scope: mask & ~unjudged[scope] if scope in unjudged else mask for scope, mask in fold.items()},
                      {scope: mask & ~away[scope] if scope in away else mask for scope, mask in fold.items()})


def _distinct(frame: pd.DataFrame, mask: np.ndarray) -> int:
    """The distinct matchable users among the rows `mask` of a scope's frame."""
    return int(frame.loc[mask & (frame["matchable"] == 1).to_numpy(), "user_id"].nunique())


def _scope_others(noise, others: OthersFold, frame: pd.DataFrame, seed_mask: np.ndarray, request: bytes,
                  scope: str) -> int:
    """The noisy count of a scope's held-out others of the audience (`seed_mask` its seed rows):
    the scope's matchable users of the others' fold that its figures judge, drawn once for the
    publisher's data and the scope, less the audience's seeds among them
    (`privacy.noisy_held_out_others`). Its noise is the sum of two draws."""
    judged = others.judged[scope]
    return privacy.noisy_held_out_others(noise, _distinct(frame, judged), _distinct(frame, judged & seed_mask),
                                         request, scope)


def _judged_test_rows(model: models.FittedModel, frame: pd.DataFrame, unjudged: Optional[np.ndarray]):
    """(labels, scores, ids) of the model's test users that its scope judges: the users of the
    rows `unjudged` masks (`judged_scopes_bounded`) are judged in other scopes. A pair of id and
    scope is judged or not whole, so the ids tell the rows."""
    if unjudged is None:
        return model.test_labels, model.test_scores, model.test_users
    judged = ~np.isin(model.test_users, frame["user_id"].to_numpy()[unjudged])
    return model.test_labels[judged], model.test_scores[judged], model.test_users[judged]


def _pre_merge_quality(evaluation, info, audience, model, frame, order, target, noise, request, scope,
                       others: OthersFold, unjudged: Optional[np.ndarray] = None) -> dict:
    """The scorer of one scope judged on the scope's test users only: no model has trained on them.
    The held-out users whom other scopes judge (the rows `unjudged` masks) are left out of every
    figure, as if not there; the count of the held-out others is that of `others` (`_scope_others`)."""
    seed_mask = (frame[info["audience_type_columns"][audience]] == 1).to_numpy()
    held = models.held_out_users(frame["user_id"], seed_mask, noise.secret, request)
    if unjudged is not None:
        held &= ~unjudged
    selected_mask = np.zeros(len(frame), dtype=bool)
    selected_mask[order[:target]] = True
    held_frame = frame[held]
    counts = _quality_steps(noise, held_frame.loc[seed_mask[held], "user_id"],
                            _scope_others(noise, others, frame, seed_mask, request, scope),
                            privacy.summed_scale(noise.scale, 2), request, scope)
    labels, scores, users = _judged_test_rows(model, frame, unjudged)
    # The held-out users tie as the scope's lists take them: one ranking of the scope.
    ties = privacy.tie_order(users, noise.secret, request, scope, RANKING)
    return dict(
        {"model_name": model.name},
        **_evaluate(evaluation.pre_scope_merge, labels, scores, ties, _selected_share(target, len(frame)),
                    held_frame[model.features], selected_mask[held], seed_mask[held], counts,
                    TrainingDraws(noise.secret, request, scope)),
    )


def predict_audience_types_and_merge_scopes(scopes, fitted, audience_types, total_num_users_across_scopes,  # noqa: F811
                                            output_dir, data_by_scope,
                                            evaluation: Optional[ModelEvaluationConfig] = None,
                                            noise=None, requests: Optional[Dict[str, str]] = None):
    """Writes one scored-users file per audience type; returns the entries of
    "scored_users.json" and the model-quality report of every audience (its figures hidden
    where the held-out users they are measured on are too few, by `noise`, the computation's,
    which an evaluation needs)."""
    target = int(TOP_X_RATIO * total_num_users_across_scopes)
    secret = _ranking_secret(noise)
    entries, quality = [], []
    # The held-out others' fold of the publisher's data: one for every audience.
    others = others_fold(data_by_scope, noise.secret) if evaluation is not None else None
    for a, audience in enumerate(audience_types):
        streams, weights, names, pre, places = [], [], [], {}, []
        request = _audience_request(requests, audience, scopes, data_by_scope)
        # Which scopes judge each held-out user: one choice for every figure of the audience.
        unjudged = (judged_scopes_bounded(data_by_scope, _seed_masks(scopes, data_by_scope, audience), noise.secret,
                                          request) if evaluation is not None else {})
        for scope, info, model, weight, frame, scores, order in _scope_rankings(scopes, fitted, audience, data_by_scope,
                                                                                secret, request):
            streams.append(frame["user_id"].to_numpy()[order][:target].tolist())
            weights.append(weight)
            names.append((weight, model.name))
            if evaluation is not None:
                places.append(_merge_places(frame["user_id"], scores, weight))
                pre[scope] = _pre_merge_quality(evaluation, info, audience, model, frame, order, target, noise, request,
                                                scope, others, unjudged.get(scope))
        users = _merged_users(streams, weights, target)
        # The scorer of the heaviest scope (the first on a tie).
        model_name = max(names, key=lambda pair: pair[0])[1] if names else None
        entries.append(_write_scored_audience(output_dir, a, audience, users, model_name, total_num_users_across_scopes))
        if evaluation is not None:
            quality.append({"audience_type": audience, "pre_scope_merge": pre,
                            "post_scope_merge": _post_merge_quality(evaluation, scopes, data_by_scope, audience, users,
                                                                    places, noise, request, others, list(pre))})
    return entries, quality


def _merge_places(user_ids: pd.Series, scores: np.ndarray, weight: float) -> pd.Series:
    """Where the weighted merge of the scopes' rankings puts each user of one scope, were it
    continued past the top share: a scope's user at rank r (0 for the best score, tied scores
    sharing the best rank of the tie) comes out when that scope's progress r / weight is the
    least, so the place is r / weight (lower is better), indexed by user id. A place is a
    score: users of equal place are ranked as every tie is (`privacy.tie_order`)."""
    ranks = pd.Series(-privacy.ranking_scores(scores)).rank(method="min").to_numpy() - 1.0
    return pd.Series(ranks / weight, index=user_ids.to_numpy())


def _seed_masks(scopes, data_by_scope, audience: str) -> Dict[str, np.ndarray]:
    """Per scope, true for the rows of the audience's seed users."""
    return {scope: (data_by_scope[scope][info["audience_type_columns"][audience]] == 1).to_numpy()
            for scope, info in scopes.items()}


def _homed_ids(data_by_scope, others: OthersFold, evaluated: Sequence[str], matchable_only: bool = False) -> pd.Index:
    """The distinct users of the others' fold whose home scope is one of `evaluated`
    (matchable ones alone with `matchable_only`)."""
    ids = []
    for scope in evaluated:
        frame, mask = data_by_scope[scope], others.home[scope]
        if matchable_only:
            mask = mask & (frame["matchable"] == 1).to_numpy()
        ids.append(frame["user_id"].to_numpy(dtype=object)[mask])
    return pd.Index(np.concatenate(ids) if ids else np.zeros(0, dtype=object)).unique()


def _merged_others(noise, scopes, data_by_scope, seeds: Dict[str, np.ndarray], others: OthersFold,
                   evaluated: Sequence[str], request: bytes) -> Tuple[int, float]:
    """(the noisy count of the held-out others after the merge, the spread of its noise): the
    matchable users of the others' fold whose home scope the audience evaluated, each home
    scope's drawn once for the publisher's data, less the audience's seeds among them
    (`privacy.noisy_merged_others`). The merge of one scope is judged on that scope's held-out
    users: its count is the scope's own, the same draws (drawn apart, the same count had two
    noises)."""
    if len(scopes) == 1 and list(evaluated) == list(scopes):
        scope = evaluated[0]
        return (_scope_others(noise, others, data_by_scope[scope], seeds[scope], request, scope),
                privacy.summed_scale(noise.scale, 2))
    home_users = {scope: _distinct(data_by_scope[scope], others.home[scope]) for scope in evaluated}
    seed_ids = [data_by_scope[scope]["user_id"].to_numpy(dtype=object)[mask] for scope, mask in seeds.items()]
    homed = _homed_ids(data_by_scope, others, evaluated, matchable_only=True)
    fold_seeds = int(homed.isin(np.concatenate(seed_ids) if seed_ids else []).sum())
    return (privacy.noisy_merged_others(noise, home_users, fold_seeds, request),
            privacy.summed_scale(noise.scale, len(evaluated) + 1))


def _post_merge_quality(evaluation, scopes, data_by_scope, audience, users, places, noise, request,
                        others: OthersFold, evaluated: Sequence[str]) -> dict:
    """The merged ranking judged over the test users of every scope: a user is a test user
    in every scope or in none, so no model behind the ranking has trained on them. The ROC
    curve takes every test user's full merged score (the best place any scope's model gives
    them), not only the places within the published top share, which would tie all others.
    It counts each held-out user once, whichever scopes judge it in their own figures. A
    held-out other user is judged after the merge where its home scope (`others`) is one the
    audience `evaluated`, and left out otherwise, so that the count of the merged held-out
    others sums a draw of each evaluated home scope (`_merged_others`)."""
    seeds = _seed_masks(scopes, data_by_scope, audience)
    homed = _homed_ids(data_by_scope, others, evaluated)
    frames = []
    for scope in scopes:
        part = data_by_scope[scope]
        held = models.held_out_users(part["user_id"], seeds[scope], noise.secret, request)
        held &= seeds[scope] | part["user_id"].isin(homed).to_numpy()
        frames.append(part[held].assign(__seed=seeds[scope][held]))
    frame = pd.concat(frames, ignore_index=True) if frames else pd.DataFrame()
    if frame.empty:
        return {}
    best = pd.concat(places).groupby(level=0).min() if places else pd.Series(dtype=float)
    # A user is a seed user where any scope counts them in the audience.
    matchable = frame[frame["matchable"] == 1].groupby("user_id", sort=False)["__seed"].max()
    labels = matchable.to_numpy().astype(int)
    # Users no scope's model scored tie below every scored user.
    unscored = float(best.max()) + 1.0 if len(best) else 0.0
    # The places as whole numbers in their order (a place is a rank over a weight, of scores
    # already at the step every ranking reads), ranked as they are.
    scores = -best.reindex(matchable.index).fillna(unscored).rank(method="dense").to_numpy(dtype=float)
    selected_mask = frame["user_id"].isin(set(users)).to_numpy()
    seed_mask = frame["__seed"].to_numpy()
    scope = _merge_key(scopes)
    ranked = pd.Index(np.concatenate([data_by_scope[s]["user_id"].to_numpy(dtype=object) for s in scopes])).nunique()
    counts = _quality_steps(noise, matchable.index[labels == 1],
                           *_merged_others(noise, scopes, data_by_scope, seeds, others, evaluated, request), request,
                           scope)
    # Users of equal place (a tied block, users of two scopes, users no scope scored) are ranked
    # in the keyed order of the merge's scope part: with one scope, the scope's own ranking.
    ties = privacy.tie_order(matchable.index.to_numpy(), noise.secret, request, scope, RANKING)
    return _evaluate(evaluation.post_scope_merge, labels, scores, ties, _selected_share(len(users), ranked),
                     frame[feature_columns(frame.drop(columns=["__seed"]))], selected_mask, seed_mask, counts,
                     TrainingDraws(noise.secret, request, scope), stepped=True)


def _selected_share(selected: int, users: int) -> float:
    """The share of the ranked users that the selection takes (`selected` of `users`, counts of
    the publisher's users alone): a keyed fold of them, the held-out users, is selected in about
    that share, which the Jaccard score reads off the curve at."""
    return min(selected, users) / users if users else 0.0


def _merge_key(scopes) -> Optional[str]:
    """The scope part of the keys of the after-merge figures: None, or the one scope where there
    is one. The merge of one scope's ranking is that ranking, judged on the same held-out users:
    its held-out counts and rates are the scope's own, and keyed apart they drew a second noise
    on the very same count or rate."""
    return next(iter(scopes)) if len(scopes) == 1 else None


def score_users(output_dir: str, training_data_dir_path: str,  # noqa: F811
                model_evaluation_config: Optional[ModelEvaluationConfig] = None) -> None:
    """Scores every audience type from the prepared training data: writes
    "scored_users.json", the scored-users files and, with a model-evaluation
    configuration, "model_quality_report.json"."""
    # The secret is read before any work: without it nothing is computed.
    noise = privacy.FigureNoise(scale=NOISE_SCALE)
    with open(os.path.join(training_data_dir_path, SCOPES_FILE)) as f:
        scopes_info = json.load(f)
    noise = scoring_noise(noise, scopes_info)
    scopes = scopes_info["scopes"]
    texts = sorted({text for info in scopes.values() for text in info["audience_type_columns"]})
    requests = scopes_info.get(REQUESTS, {})
    fitted, data_by_scope = train_models(scopes, texts, training_data_dir_path, noise, requests)
    entries, quality = predict_audience_types_and_merge_scopes(
        scopes, fitted, texts, scopes_info["total_num_users_across_scopes"], output_dir, data_by_scope,
        model_evaluation_config, noise, requests,
    )
    _write_scored_users(output_dir, entries, requests)
    if model_evaluation_config is not None:
        _write_json(os.path.join(output_dir, MODEL_QUALITY_REPORT_FILE), {"audiences": quality})


def compute_audience_sizes(output_dir: str, scored_users_dir: str) -> None:  # noqa: F811
    """Writes "audience_sizes.json": per audience type its size at every reach."""
    sizes = [
        {
            "audience_type": entry["audience_type"],
            "audience_sizes": [{"reach": reach, "size": size} for reach, size in _reach_sizes(entry)],
        }
        for entry in _scored_users(scored_users_dir)
    ]
    _write_json(os.path.join(output_dir, AUDIENCE_SIZES_FILE), {"audience_sizes": sizes})
