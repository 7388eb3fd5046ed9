"""Stand-in for the maker's utility package (only its Spark helper)."""
