# How a validation driver ends: status 0 when it ran through, else the message of the error that
# stopped it as one line on the error stream (escaped by the shared rule, spliced before this)
# and status 1, never a traceback that would show the driver's code, its frames and the values
# they held. A read or write of the disk that failed is named by its cause (the one table of
# causes, spliced before this). An error the driver does not raise itself (a fault of the engine
# or of the driver's own code) keeps its traceback, so that it is named as what it is.
import sys


def end_driver(main):
    """Runs `main` and ends the process as above."""
    try:
        main()
    except OSError as error:
        cause = IO_CAUSES.get(error.errno)
        print(one_line(f"The validation failed: {cause}" if cause else error), file=sys.stderr)
        sys.exit(1)
    except (ValueError, RuntimeError) as error:
        print(one_line(error), file=sys.stderr)
        sys.exit(1)
    sys.exit(0)
