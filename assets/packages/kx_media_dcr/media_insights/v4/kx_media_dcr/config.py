# These rooms' configuration writes every flag: none of them is optional.
REQUIRED_FLAGS = {**REQUIRED_FLAGS, **OPTIONAL_FLAGS}
OPTIONAL_FLAGS = {}
FLAGS = REQUIRED_FLAGS
