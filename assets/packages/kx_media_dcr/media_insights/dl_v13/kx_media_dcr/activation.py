# The metadata written beside an audience user list passes its published model, so that the
# size estimate, which reads it through the same model, never meets one it refuses.
from kx_media_dcr_api import AudienceUserListMetadata

_write_audience_user_list = create_audience_user_list


def create_audience_user_list(requested_audience: RequestedAudience, overlap_path: str, demographics_path: Optional[str],
                              segments_path: Optional[str], relevant_users_path: str, output_dir: str, temp_dir: str,
                              ss: SparkSession, scored_users_dir: Optional[str] = None) -> int:
    """Writes the user list and its metadata with the function it wraps, then checks the
    metadata written against its model; returns the number of users."""
    count = _write_audience_user_list(requested_audience, overlap_path, demographics_path, segments_path,
                                      relevant_users_path, output_dir, temp_dir, ss, scored_users_dir)
    with open(os.path.join(output_dir, USERS_METADATA), encoding="utf-8") as written:
        AudienceUserListMetadata.model_validate_json(written.read())
    return count
