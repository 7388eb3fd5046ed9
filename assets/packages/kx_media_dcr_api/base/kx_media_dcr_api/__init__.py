"""Data models of what the media analytics package reads and writes: audiences and their
requests, overlap statistics, insights, data attributes, lookalike statistics and the
publisher dataset validation report. Every model refuses keys it does not know, so a result
that drifts from its form fails where it is read rather than where it is used."""
from enum import Enum
from typing import Annotated, Dict, List, Literal, Optional, Union

from pydantic import BaseModel, ConfigDict, Field

AUDIENCES_JSON_VERSION = "v1"

U32 = Annotated[int, Field(ge=0, le=4294967295)]
Count = Annotated[int, Field(ge=0)]
Share = Annotated[float, Field(ge=0.0, le=1.0)]


class _Model(BaseModel):
    model_config = ConfigDict(extra="forbid", strict=True)


class AudienceStatus(str, Enum):
    READY = "ready"
    PUBLISHED = "published"
    PUBLISHED_AS_INTERMEDIATE = "published_as_intermediate"


class MutableAudienceData(_Model):
    name: str
    status: AudienceStatus = Field(strict=False)
    created_at: Optional[str] = None


class AudienceFilter(_Model):
    operator: Literal["contains_any_of", "contains_none_of", "contains_all_of", "empty", "not_empty"]
    attribute: str
    values: Optional[List[str]] = None


class AudienceFilters(_Model):
    boolean_op: Literal["and", "or"]
    filters: List[AudienceFilter]


class AudienceCombinator(_Model):
    operator: Literal["intersect", "union", "diff"]
    source_ref: str
    filters: Optional[AudienceFilters] = None


class AdvertiserAudience(_Model):
    kind: Literal["advertiser"]
    id: str
    audience_type: str
    audience_size: Optional[U32] = None
    mutable: Optional[MutableAudienceData] = None


class LookalikeAudience(_Model):
    kind: Literal["lookalike"]
    id: str
    source_ref: str
    reach: U32
    exclude_seed_audience: Optional[bool] = None
    mutable: Optional[MutableAudienceData] = None


class RuleBasedAudience(_Model):
    kind: Literal["rulebased"]
    id: str
    source_ref: str
    filters: Optional[AudienceFilters] = None
    combine: Optional[List[AudienceCombinator]] = None
    mutable: Optional[MutableAudienceData] = None


Audience = Annotated[Union[AdvertiserAudience, LookalikeAudience, RuleBasedAudience], Field(discriminator="kind")]


class AudiencesJson(_Model):
    """The stored audiences of a room ("audiences.json")."""
    version: Literal["v1"]
    advertiser_manifest_hash: Optional[str] = None
    segments_manifest_hash: Optional[str] = None
    embeddings_manifest_hash: Optional[str] = None
    demographics_manifest_hash: Optional[str] = None
    matching_manifest_hash: Optional[str] = None
    audiences: List[Audience]


class RequestedAudiencePayload(_Model):
    """A request to build one audience, with every audience it needs."""
    target_ref: str
    audiences: List[Audience]


class AudienceUserListMetadata(_Model):
    target_ref: str
    audience_size: Count


class AudienceSizeResult(_Model):
    target_ref: str
    audience_size: Optional[Count]


class OverlapStatistic(_Model):
    audience_type: str
    advertiser_size: Optional[Count] = None
    overlap_size: Optional[Count] = None


class OverlapStatisticsResult(_Model):
    """The overlap of each type (its sizes unless absolute values are hidden), and per type the
    memberships the bound of types an id counts in dropped as the upload was read, where the
    room's overlap applies that bound."""
    overlap_statistics: List[OverlapStatistic]
    memberships_dropped_per_type: Optional[Dict[str, Count]] = None


class InsightsColumn(_Model):
    column: str
    possible_values: List[str]


class InsightsAggregation(_Model):
    """One breakdown of an audience type: `rows` hold the column values named first in
    `columns`, then the affinity ratio and the two shares, then (unless absolute values are
    hidden) the addressable audience size and the overlap's users."""
    id: Annotated[str, Field(pattern=r"^[0-9a-f]{64}$")]
    aggregation: List[InsightsColumn]
    audience_type: str
    columns: List[str]
    rows: List[List[Union[str, float]]]


class AudienceInsights(_Model):
    audience_type: str
    aggregations: List[InsightsAggregation]


class ComputeInsightsResult(_Model):
    total_publisher: Optional[Count] = None
    audiences: List[AudienceInsights]


class DataAttribute(_Model):
    attribute: str
    values: List[str]


class DataAttributesResult(_Model):
    attributes: List[DataAttribute]


class ReachStatistic(_Model):
    reach: Annotated[int, Field(ge=1, le=100)]
    audience_size: Optional[Count]
    precision: Share
    recall: Share


class LookalikeAudienceStatisticsResult(_Model):
    number_of_scored_users: Optional[Count]
    number_of_test_seed_users: Optional[Count]
    auc: Share
    reach_statistics: List[ReachStatistic]


class ValidationReport(_Model):
    """The publisher dataset statistics of a data lab ("statistics.json")."""
    errors: List[str]
    original_number_of_unique_users: Dict[str, Count]
    filtered_number_of_unique_users: Dict[str, Count]
    segments_per_user_distributions: Optional[Dict[str, List[float]]]
    share_of_users_per_segment_distribution: Optional[Dict[str, float]]
    demographics_distributions: Optional[Dict[str, List[float]]]
