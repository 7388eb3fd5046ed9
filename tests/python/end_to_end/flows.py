"""Drivers of the media flows: a media insights or lookalike room, created and compiled by the
module, published through its request compiler and run in the enclave runner."""
import json
from pathlib import Path
from typing import Dict, List, Optional

import _pvl_py as m
import planted
from gateway import Gateway, csv_column

PUBLISHER, ADVERTISER = "pub@x", "adv@x"
# The maker's account that reads the model-quality reports.
MODEL_QUALITY = "model-quality@korvantix.com"
# The request that uploads each publisher dataset, and the dataset it carries.
PUBLISHER_UPLOADS = [("publishPublisherUsersDataset", "matching"), ("publishSegmentsDataset", "segments"),
                     ("publishDemographicsDataset", "demographics")]
# Who sends each request of a kind: the data owner of a dataset, the role whose view a
# computation gives.
_UPLOADS = {"publishDataRoom": PUBLISHER, "publishAdvertiserDataset": ADVERTISER,
            "publishActivatedAudiencesConfig": ADVERTISER, **{tag: PUBLISHER for tag, _ in PUBLISHER_UPLOADS}}
SENDERS = {
    "media_insights": {**_UPLOADS, "ingestAudiencesReport": ADVERTISER, "computeOverlapStatistics": ADVERTISER,
                       "computeInsights": ADVERTISER, "retrieveModelQualityReport": MODEL_QUALITY,
                       "computeAvailableAudiences": ADVERTISER, "getAudiencesForAdvertiser": ADVERTISER,
                       "getAudienceUserListForAdvertiser": ADVERTISER, "getAudiencesForPublisher": PUBLISHER,
                       "getAudienceUserList": PUBLISHER},
    "lookalike_media": {**_UPLOADS, "ingestAudiencesReport": ADVERTISER, "calculateOverlapInsights": ADVERTISER,
                        "computeAudienceSizes": ADVERTISER, "calculateModelledAudienceInsights": ADVERTISER,
                        "viewActivatedAudiences": ADVERTISER, "retrieveModelQualityReport": ADVERTISER,
                        "calculateModelledAudienceInsightsView": PUBLISHER,
                        "viewPublishedActivatedAudiences": PUBLISHER, "getLookalikeAudience": PUBLISHER},
}
KINDS = {
    "media_insights": (m.compile_media_insights_request_serialized, m.decompile_media_insights_response_serialized,
                       m.compile_media_insights_dcr_serialized),
    "lookalike_media": (m.compile_lookalike_media_request_serialized,
                        m.decompile_lookalike_media_response_serialized,
                        m.compile_lookalike_media_data_room_serialized),
}


class MediaRoomFlow:
    """One room: `gateway` sends its requests, `results` keeps what the flow computed."""

    def __init__(self, kind: str, document: dict, work_dir: Path, version: str):
        compile_request, decompile_response, compile_room = KINDS[kind]
        self.version = version
        self.gateway = Gateway(compile_request, decompile_response, SENDERS[kind])
        room = self.gateway.publish_room(document, work_dir)
        assert room == compile_room(json.dumps(document)), "the published room differs from the compiled one"
        self.results: Dict[str, object] = {}

    @property
    def runner(self):
        return self.gateway.runner

    def publish_media_datasets(self, files: Optional[Dict[str, bytes]] = None, audiences: Optional[bytes] = None) -> None:
        """Publishes the publisher's tables (`files`, the planted ones by default) and the
        advertiser's upload (`audiences`, the planted one by default)."""
        files = files or planted.publisher_files()
        for tag, name in PUBLISHER_UPLOADS:
            assert self.gateway.publish_dataset(tag, files[name]) == name
        audiences = audiences or planted.audiences_file()
        assert self.gateway.publish_dataset("publishAdvertiserDataset", audiences) == "audiences"

    def user_list(self, tag: str, audience_type: str, activation_type: str, reach=None) -> List[str]:
        """The users of one audience as a media insights participant downloads them."""
        result = self.gateway.compute(tag, requestedAudience={
            "audience_type": audience_type, "activation_type": activation_type, "reach": reach})
        return csv_column(result.path("audience_users.csv"))
