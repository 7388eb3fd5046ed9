#pragma once

// Creation of a media insights document from its versioned creation input: the feature
// list, the consumed requirements and the compute record of the version asked for.

#include "media_insights/document.h"

namespace pvl::media_insights {

// Creates the document of the compute version the input is keyed by (v0 to v5).
MediaInsightsDcr create_media_insights_dcr(CreateMediaInsights input);

}  // namespace pvl::media_insights
