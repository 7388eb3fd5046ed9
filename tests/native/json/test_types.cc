/*
 * Ties each test type to its JSON form through the codec's declaration macros. Records pair each
 * key with a member and a presence policy, and that order is also the order of the array form and
 * of the written text. Variant names are matched to the alternatives of the `std::variant` by
 * position, so both lists must be reordered together. The two compute records take their members
 * from shared builders.
 */
#include "test_types.h"

#include "json/enumeration.h"
#include "json/media_compute.h"
#include "json/record.h"

namespace pvl::json_test {

using json::defaulted;
using json::newtype;
using json::omitted;
using json::optional;
using json::required;

// Positions follow this list: in `["n",null,null,3,[]]` the 3 is "limit". The 10 given here
// applies when that member is absent, and replaces the struct's own initial value of 0.
PVL_JSON_DEFINE_RECORD(Sample, required("name", &Sample::name), omitted("size", &Sample::size),
                       optional("ratio", &Sample::ratio), defaulted("limit", &Sample::limit, 10u),
                       required("tags", &Sample::tags))

PVL_JSON_DEFINE_ENUM(ConnectorKind, newtype("user"), json::empty_tuple("azure", "Azure"),
                     json::unit("rezozezDsp"))

PVL_JSON_DEFINE_RECORD(RoomV0, required("id", &RoomV0::id))
PVL_JSON_DEFINE_RECORD(RoomV1, required("id", &RoomV1::id), required("flag", &RoomV1::flag))
PVL_JSON_DEFINE_ENUM(Room, newtype("v0"), newtype("v1"))

PVL_JSON_DEFINE_RECORD_AS(ComputeV0, json::media_compute_record_without_data_partners<ComputeV0>("ComputeV0"))
PVL_JSON_DEFINE_RECORD_AS(ComputeV2, json::media_compute_record<ComputeV2>("ComputeV2"))
PVL_JSON_DEFINE_ENUM(Compute, newtype("v0"), newtype("v2"))
PVL_JSON_DEFINE_RECORD(Dcr, required("id", &Dcr::id), required("compute", &Dcr::compute))

PVL_JSON_DEFINE_ADJACENT(FlagValue, "type", "value", json::unit("SUPPORTED", "Supported"),
                         json::unit("DATASET", "Dataset"), newtype("PROPERTY"))

PVL_JSON_DEFINE_RECORD(Advertiser, required("id", &Advertiser::id),
                       optional("audience_size", &Advertiser::audience_size))
PVL_JSON_DEFINE_RECORD(Lookalike, required("id", &Lookalike::id), required("reach", &Lookalike::reach))
PVL_JSON_DEFINE_INTERNAL(Audience, "kind", newtype("advertiser"), newtype("lookalike"))

PVL_JSON_DEFINE_RECORD_SKIPPING(CountedPart, json::SkippedNesting::Counted, required("id", &CountedPart::id))
PVL_JSON_DEFINE_RECORD_SKIPPING(FreeWhole, json::SkippedNesting::Free, optional("plain", &FreeWhole::plain),
                                optional("counted", &FreeWhole::counted))

}  // namespace pvl::json_test
