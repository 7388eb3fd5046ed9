# What a driver that writes its dataset typed publishes once the pipeline has run: an empty
# dataset of the configured columns for an empty upload, nothing more for a dataset whose
# validation failed (the check node fails on the outcome), else the dataset written as the
# configuration types it (the driver's own `write_empty_dataset`, `read_outcome` and
# `write_dataset`).
import json  # noqa: E402


def publish_validated(args, folders, input_size, use_spark):
    """Publishes the run's dataset as above, in Parquet where the output path asks for it."""
    write_parquet = args.output.endswith(".parquet")
    with open(args.config) as f:
        config = json.load(f)["config"]
    if input_size == 0:
        write_empty_dataset(output_columns(config), write_parquet, args.output, args.input,
                            folders.numbered_copy)
        return
    if read_outcome(args.report) == "FAILED":
        return
    write_dataset(args, config, use_spark, write_parquet, folders)
