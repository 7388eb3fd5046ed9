# The numbered copy of a dataset that the drivers of every version validate: each line of the
# upload led by its number and a comma, so that the chunks' reports name the dataset's own lines,
# made and timed as the log reads it, then the driver's pipeline (`run_pipeline`, the driver's
# own) run over it; and the dataset without its numbers again. `MIB` is the driver's.
import os  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402


def minutes_since(start):
    return f"{(time.time() - start) / 60:.2f}"


def add_line_numbers(input_path, numbered_copy):
    # -ba numbers every line, blank ones included, so that no line is lost
    # or shifted; -d '' turns off the logical page markers that would
    # otherwise swallow data lines such as "\:".
    # A line past the limit is refused before the numbering holds it (`check_line_lengths`); a
    # failure of the disk is told as what it is (`run_step`).
    check_line_lengths(input_path)
    with open(numbered_copy, "wb") as numbered:
        run_step(["nl", "-ba", "-d", "", "-v0", "-w1", "-s,", input_path], "Failed to add line numbers", numbered)


def remove_line_numbers(output_path, input_path, numbered_copy):
    with open(output_path, "wb") as output:
        run_step(["cut", "-d,", "-f2-", numbered_copy], "Failed to remove line numbers", output)
    # Numbering ends every line with a line break; an input whose last line
    # has none is passed on without one too.
    if not ends_with_line_break(input_path):
        with open(output_path, "rb+") as output:
            output.truncate(max(0, output.seek(0, os.SEEK_END) - 1))


def ends_with_line_break(path):
    with open(path, "rb") as f:
        if f.seek(0, os.SEEK_END) == 0:
            return True
        f.seek(-1, os.SEEK_END)
        return f.read(1) == b"\n"


def may_hold_line_breaks_in_values(path):
    """Whether any value of the input is quoted, and so may span lines."""
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(16 * MIB), b""):
            if b'"' in block:
                return True
    return False


def numbered_run(args, script_path, folders):
    """Numbers the input into the run's own copy, says how long it took, and runs the pipeline
    over the copy."""
    start = time.time()
    add_line_numbers(args.input, folders.numbered_copy)
    print(f"Initial copy took {minutes_since(start)} min")
    run_pipeline(args, script_path, folders)
