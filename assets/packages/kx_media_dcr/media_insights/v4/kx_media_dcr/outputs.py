"""The entry functions the room scripts call as nodes, each run staged (`strict_input.staged_nodes`:
it fails closed, and its outputs appear under their names only once complete), and the move of a
dataset staged into a node's output."""
import errno
import os
import shutil

# The entry functions the room scripts call as nodes, in the media insights and the AB packages.
MEDIA_NODES = ("ingest_audiences", "ingest_demographics", "ingest_embeddings", "ingest_matching", "ingest_segments",
               "overlap_basic", "compute_relevant_users", "compute_data_insights", "prepare_training_data",
               "score_users", "retrieve_model_quality_report", "compute_available_audiences",
               "create_activated_audiences", "get_activated_audience")
AB_NODES = ("ingest_audiences", "ingest_demographics", "ingest_embeddings", "ingest_matching", "ingest_segments",
            "overlap_basic", "overlap_statistics", "compute_relevant_users", "compute_data_insights",
            "get_data_attributes", "prepare_training_data", "score_users", "score_users_for_model_evaluation",
            "retrieve_model_quality_report", "get_lookalike_audience_statistics", "estimate_audience_size",
            "create_audience_user_list", "get_activated_audience")


def move_dataset(source: str, target: str) -> None:
    """Moves the folder of a dataset staged in scratch storage (Spark's or Arrow's files) into
    `target`, leaving out its working files (checksums and the empty success marker, which no
    reader needs). Each file is renamed into place where the two folders share a file system,
    so no byte of a wide table is written twice; where the rename is refused for another
    reason than a want of room or a failing device (another file system, one that cannot
    rename), it is copied. Unlike `shutil.copytree`, which gathers the errors of its copies
    into one without their codes, a failing rename or copy fails with its own error, so a full
    disk is told as such. The staged folder is not read again."""
    for root, _, files in os.walk(source):
        folder = os.path.join(target, os.path.relpath(root, source))
        os.makedirs(folder, exist_ok=True)
        for name in sorted(files):
            if name != "_SUCCESS" and not (name.startswith(".") and name.endswith(".crc")):
                staged, placed = os.path.join(root, name), os.path.join(folder, name)
                try:
                    os.rename(staged, placed)
                except OSError as error:
                    if error.errno in _NOT_COPIED:
                        raise
                    shutil.copyfile(staged, placed)


# The errors of a rename that a copy would meet too: no room, a failing or read-only device.
_NOT_COPIED = (errno.ENOSPC, errno.EDQUOT, errno.EIO, errno.EROFS)
