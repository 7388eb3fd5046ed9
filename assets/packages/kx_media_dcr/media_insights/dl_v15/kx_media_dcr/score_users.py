# The quality is measured on the held-out users: a split that leaves only one kind of user
# among them measures nothing, so it is refused before any model is trained.
_held_out_rows = _held_out


def _held_out(labels: np.ndarray, ids: np.ndarray, fold_key: bytes, others_key: bytes) -> np.ndarray:
    test = _held_out_rows(labels, ids, fold_key, others_key)
    if len(set(labels[test])) < 2:
        raise MediaDcrError.from_safe("The seed audience is too small to hold users out for the model quality")
    return test
