"""The package logger "kx-media-dcr": always at debug level; lines hold counts and timings only."""
import logging
import sys

LOGGER_NAME = "kx-media-dcr"
DATE_FORMAT = "%Y-%m-%d %H:%M:%S"
LINE_FORMAT = "%(asctime)s - %(name)s - %(levelname)s: %(message)s"


def configure_logger() -> logging.Logger:
    logger = logging.getLogger(LOGGER_NAME)
    if not logger.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter(LINE_FORMAT, DATE_FORMAT))
        logger.addHandler(handler)
        logger.propagate = False
    logger.setLevel(logging.DEBUG)
    return logger


def get_logger() -> logging.Logger:
    logger = logging.getLogger(LOGGER_NAME)
    return logger if logger.handlers else configure_logger()
