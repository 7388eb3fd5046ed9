"""The package logger "kx-media-dcr": DEBUG with the process memory in debug mode, else INFO."""
import logging
import os
import sys

LOGGER_NAME = "kx-media-dcr"
DATE_FORMAT = "%Y-%m-%d %H:%M:%S"
DEBUG_FORMAT = "%(asctime)s - %(name)s - RSS: %(rss_size_mb)s MB - %(levelname)s: %(message)s"
INFO_FORMAT = "%(asctime)s - %(name)s - %(levelname)s: %(message)s"


def debug_mode() -> bool:
    return os.environ.get("KX_ENABLE_DEBUG_MODE") == "true"


def resident_set_size_mb() -> str:
    try:
        with open("/proc/self/statm") as statm:
            pages = int(statm.read().split()[1])
    except (OSError, ValueError, IndexError):
        return "N/A"
    return str(pages * 4 / 1000)


class _MemoryFilter(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        record.rss_size_mb = resident_set_size_mb()
        return True


def configure_logger() -> logging.Logger:
    """Sets level and line format after KX_ENABLE_DEBUG_MODE (called again when it changes)."""
    logger = logging.getLogger(LOGGER_NAME)
    if not logger.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.addFilter(_MemoryFilter())
        logger.addHandler(handler)
        logger.propagate = False
    debug = debug_mode()
    logger.setLevel(logging.DEBUG if debug else logging.INFO)
    for handler in logger.handlers:
        handler.setFormatter(logging.Formatter(DEBUG_FORMAT if debug else INFO_FORMAT, DATE_FORMAT))
    return logger


def get_logger() -> logging.Logger:
    logger = logging.getLogger(LOGGER_NAME)
    return logger if logger.handlers else configure_logger()
