# The audiences are ingested on their own, and the ingestion report tells the memberships the
# bound of types dropped as the upload was read: the overlap reads them bounded already, and its
# statistics do not tell them again (they would read none dropped).
STATISTICS_TELL_DROPPED = False
