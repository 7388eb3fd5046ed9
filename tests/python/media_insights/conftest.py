from mi_helpers import pb  # noqa: F401  (the session fixture of the media insights suites)
