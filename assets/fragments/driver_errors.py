# How a validation driver ends: status 0 when it ran through, else the message of the error that
# stopped it as one line on the error stream (escaped by the shared rule, spliced before this)
# and status 1, never a traceback that would show the driver's code, its frames and the values
# they held. A read or write of the disk that failed is named by its cause (the one table of
# causes, spliced before this). A refusal the driver raises inside the engine (a message of its own
# that a task raises, as the typing of a value that does not fit does) comes back as the
# engine's error of that class, and is shown as the driver's own errors are. An error the driver
# does not raise itself (a fault of the engine or of the driver's own code) keeps its traceback,
# so that it is named as what it is.
import sys

# The engine's class of an error that a task raised with a message of the driver's.
ENGINE_RAISED = "USER_RAISED_EXCEPTION"


def raised_in_engine(error):
    """The driver's own message of an engine error that a task raised on its behalf; None for
    any other error."""
    condition = getattr(error, "getCondition", None) or getattr(error, "getErrorClass", None)
    if condition is None:
        return None
    try:
        if condition() != ENGINE_RAISED:
            return None
        return (error.getMessageParameters() or {}).get("errorMessage")
    except Exception:  # an error that cannot say its class is no refusal of the driver's
        return None


def refusal_line(error):
    """The one line that ends a driver stopped by `error`; None for an error not the driver's."""
    message = raised_in_engine(error)
    if message is not None:
        return one_line(message)
    if isinstance(error, OSError):
        cause = IO_CAUSES.get(error.errno)
        return one_line(f"The validation failed: {cause}" if cause else error)
    if isinstance(error, (ValueError, RuntimeError)):
        return one_line(error)
    return None


def end_driver(main):
    """Runs `main` and ends the process as above."""
    try:
        main()
    except Exception as error:
        line = refusal_line(error)
        if line is None:
            raise
        print(line, file=sys.stderr)
        sys.exit(1)
    sys.exit(0)
