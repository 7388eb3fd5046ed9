def staged_statistics(output_dir, spark, config, output_statistics_path):
    """Computes the statistics and writes them to `output_statistics_path`, run as one staged
    node of the package (`strict_input.staged_node`): the statistics and the timing report are
    written under a hidden staging folder and published together once both are complete, so a
    node killed or failing part-way leaves neither under its name."""
    result = kx.data_lab.compute_statistics(output_dir, spark, config)
    with open(output_statistics_path, "w") as out:
        out.write(json.dumps(result))


def write_statistics(spark, config):
    kx.strict_input.staged_node(staged_statistics)(output_dir=ROOT + "/output", spark=spark, config=config,
                                                   output_statistics_path=RESULT_PATH)
