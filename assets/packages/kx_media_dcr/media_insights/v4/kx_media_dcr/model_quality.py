# The Spark rooms' evaluations: the ROC curve also tells the test set's size, the Jaccard
# scores are sklearn's per threshold, an evaluation that needs embeddings the features lack is
# reported as not computed rather than left out, and the distances to the embedding are
# measured from the summed embeddings of a ranking's segments (`RankingSums`), which the
# executors add up, rather than from the held-out users' embeddings themselves.
from typing import NamedTuple

from sklearn.metrics import jaccard_score


class RankingSums(NamedTuple):
    """The embeddings of a ranking of `rows` users, as the distances read them: `bounds` (the
    counts of best-ranked users of `ModelEvaluationDistanceToEmbedding.bounds`) and `sums`, one
    row per segment between two bounds, the summed embeddings of its users."""
    rows: int
    bounds: np.ndarray
    sums: np.ndarray

    @property
    def width(self) -> int:
        return self.sums.shape[1]

    def prefixes(self) -> Dict[int, np.ndarray]:
        """{count: the summed embeddings of the `count` best-ranked users} for every bound."""
        prefix = np.concatenate([np.zeros((1, self.width)), np.cumsum(self.sums, axis=0)])
        return dict(zip(self.bounds.tolist(), prefix))


def _lacks_embeddings(X) -> bool:
    if isinstance(X, RankingSums):
        return X.width == 0
    return X is None or X.ndim < 2 or X.shape[1] == 0

NO_EMBEDDINGS = "The features hold no embeddings"


class ModelEvaluationRocCurve(ModelEvaluationRocCurve):
    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features: Optional[np.ndarray],
                 ties: np.ndarray) -> Dict[str, Any]:
        result = super().evaluate(y_true, y_score, features, ties)
        result.update(test_set_size=int(len(y_true)), test_set_positive_examples_size=int(np.sum(y_true)))
        return result


class ModelEvaluationJaccard(ModelEvaluationJaccard):
    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features: Optional[np.ndarray],
                 ties: Optional[np.ndarray] = None) -> Dict[str, Any]:
        scores = []
        for step in range(101):
            threshold = step / 100
            predicted = (y_score > threshold).astype(int)
            score = jaccard_score(y_true, predicted, zero_division=0.0)
            scores.append({"score": float(score), "threshold": threshold})
        return {"scores": scores}


class ModelEvaluationDistanceToEmbedding(ModelEvaluationDistanceToEmbedding):
    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features, ties: np.ndarray) -> Dict[str, Any]:
        """The distances of a ranking from its segments' sums where `features` is `RankingSums`
        (its users ranked where they were summed), else from the embeddings themselves."""
        if not isinstance(features, RankingSums):
            return super().evaluate(y_true, y_score, features, ties)
        if features.rows == 0:
            return {"rolling_full": [], "rolling_hundred": []}
        prefix = features.prefixes()
        return self.distances(prefix.__getitem__, features.rows, prefix[features.rows] / features.rows)

    @staticmethod
    def not_computed() -> Dict[str, Any]:
        """The result when the features hold no embeddings: no samples, and a reason that tells
        it apart from a run that had embeddings but no rows."""
        return {"rolling_full": [], "rolling_hundred": [], "not_computed": NO_EMBEDDINGS}


EVALUATIONS = {
    ModelEvaluationType.ROC_CURVE.value: ModelEvaluationRocCurve,
    ModelEvaluationType.DISTANCE_TO_EMBEDDING.value: ModelEvaluationDistanceToEmbedding,
    ModelEvaluationType.JACCARD.value: ModelEvaluationJaccard,
}


def calculate_quality_for_model(y_test: np.ndarray, y_pred: np.ndarray, evaluations: Sequence[Any],
                                X, ties: np.ndarray) -> List[Tuple[str, Dict[str, Any]]]:
    """Runs the evaluations, users of equal score ranked by their drawn tie keys `ties`; one that
    needs embeddings when X (the embeddings, or their `RankingSums`) holds none is reported as
    not computed; every evaluation reads the scores at their steps (`evaluated_scores`)."""
    y_pred = evaluated_scores(y_pred)
    results = []
    for evaluation in evaluations:
        if evaluation.needs_embeddings and _lacks_embeddings(X):
            results.append((evaluation.name, {"data": evaluation.not_computed()}))
            continue
        results.append((evaluation.name, {"data": evaluation.evaluate(np.asarray(y_test), np.asarray(y_pred), X,
                                                                      np.asarray(ties))}))
    return results
