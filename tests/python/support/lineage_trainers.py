"""The boosted, linear and nearest-neighbour models of the SQLite media insights and lookalike
compute lineages learned at function level through each lineage's own builder, fit and seed
bound, as the seed bound's suites train them: each returns the scores of rows of values."""
import numpy as np
import pandas as pd


def frame(x: np.ndarray, y=None, ids=None) -> pd.DataFrame:
    """The rows as the lineages' tables hold them: values f0, f1, ..., with label and user_id
    where given."""
    table = pd.DataFrame(x, columns=[f"f{j}" for j in range(x.shape[1])])
    if y is not None:
        table = table.assign(label=np.asarray(y).astype(int), user_id=ids)
    return table


def sqlite_mi(modules, kind: str, x: np.ndarray, y: np.ndarray, w: np.ndarray, ids, support):
    """SQLite media insights (`score_users.make_model`, `bound_model`): the model of `kind` learned
    from rows `x` (labels `y`, row weights `w`, which nearest neighbours take none of, users `ids`),
    its bound's counts drawing from `support` (`seed_bound.SupportNoise`)."""
    score_users = modules["score_users"]
    model_type = score_users.ModelType[kind]
    model = score_users.make_model(model_type, len(x), 7)
    if kind == "KNN":
        model.fit(x, y, seedneighbours__user_ids=ids, seedneighbours__noise=support)
    else:
        model.fit(x, y, **{("sample_weight" if kind == "XGB" else "logisticregression__sample_weight"): w})
        score_users.bound_model(model, model_type, x, y, ids, w, support)
    return lambda rows: model.predict_proba(rows)[:, 1]


def lookalike(modules, kind: str, x: np.ndarray, y: np.ndarray, w: np.ndarray, ids, support):
    """The lookalike computes (`models.new_model`, `_bound`, `score`), as `sqlite_mi`; the bound
    reads the rows one a user (as they were before a balancing repeated them)."""
    models = modules["models"]
    table = frame(x, y, ids)
    features = list(table.columns[:x.shape[1]])
    model = models.new_model(kind, len(x), 7)
    if kind == "KNN":
        model.fit(table[features], table["label"], seedneighbours__user_ids=ids, seedneighbours__noise=support)
    else:
        model.fit(table[features], table["label"], **{models._WEIGHT_ARGUMENT[kind]: w})
        models._bound(kind, model, table.drop_duplicates("user_id"), table, "label", features, w, support)
    return lambda rows: models.score(model, frame(np.asarray(rows)))


def lookalike_rooms(modules, x: np.ndarray, y: np.ndarray, ids, secret: bytes, request: bytes):
    """The lookalike rooms' boosted model (`score_users.train_model`: its resampling, weights and
    bound, every draw from `secret` and the upload of key `request` in one scope), the only kind
    they train; the rows' weights are the rooms' own draws."""
    score_users = modules["score_users"]
    table = frame(x)
    table.insert(0, "user_id", ids)
    table.insert(1, "matchable", np.ones(len(x), dtype=np.int8))
    table.insert(2, "at_0", np.asarray(y).astype(np.int8))
    draws = modules["noisy_counts"].TrainingDraws(secret, request, "scope")
    model = score_users.train_model(table, "at_0", [], "audience", "scope", draws=draws)
    return lambda rows: np.asarray(score_users._scores(model, frame(np.asarray(rows))), dtype=float)


# The lineages of AB v7's model code: AB media v7 and the data labs that carry its package.
AB_FORM = ("ab_v7", "dl_v13", "dl_v15")


def train(name: str, modules, x: np.ndarray, y: np.ndarray, w: np.ndarray, ids, secret: bytes,
          request: bytes, kind: str = "XGB"):
    """The model of `kind` (XGB, LOGIT or KNN) of lineage `name` (sqlite_mi, spark_v4, spark_v5,
    ab_v7, dl_v13, dl_v15 or lookalike, its modules `modules`) learned from rows `x` (labels `y`, weights `w`,
    which nearest neighbours take none of, users `ids`) through its own builder and bound, the
    bound's counts drawing their noise from `secret` for the upload of key `request`; returns
    the scores of rows. The lookalike rooms (`lookalike_030`) train the boosted model alone,
    with row weights of their own draws."""
    if name == "lookalike_030":
        return lookalike_rooms(modules, x, y, ids, secret, request)
    support = modules["seed_bound"].SupportNoise(secret, request)
    weights = None if kind == "KNN" else w
    if name == "sqlite_mi":
        return sqlite_mi(modules, kind, x, y, w, ids, support)
    if name.startswith("spark"):
        score_users = modules["score_users"]
        model = score_users.BatchModel(score_users.ModelType[kind], support)
        model.fit_batch(x, y, seed=7, weights=weights, seeds=x[y == 1], user_ids=ids)
        return model.score
    if name in AB_FORM:
        score_users = modules["score_users"]
        draws = modules["privacy"].TrainingDraws(secret, request)
        model = score_users._model(score_users.ModelType[kind], "", len(x), draws)
        return lambda rows: score_users._scores(model, x, y, rows, weights, user_ids=ids, draws=draws)
    return lookalike(modules, kind, x, y, w, ids, support)
