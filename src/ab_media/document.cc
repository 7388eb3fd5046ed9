#include "ab_media/document.h"

#include "json/enumeration.h"
#include "json/media_compute.h"
#include "json/record.h"

namespace pvl::ab_media {

PVL_JSON_DEFINE_MEDIA_COMPUTE(AbMediaComputeV0)
PVL_JSON_DEFINE_MEDIA_COMPUTE(AbMediaComputeV1)
PVL_JSON_DEFINE_MEDIA_COMPUTE(AbMediaComputeV2)
PVL_JSON_DEFINE_MEDIA_COMPUTE(AbMediaComputeV3)
PVL_JSON_DEFINE_MEDIA_COMPUTE(AbMediaComputeV4)
PVL_JSON_DEFINE_MEDIA_COMPUTE(AbMediaComputeV5)
PVL_JSON_DEFINE_MEDIA_COMPUTE(AbMediaComputeV6)
PVL_JSON_DEFINE_MEDIA_COMPUTE(AbMediaComputeV7)

PVL_JSON_DEFINE_ENUM(AbMediaCompute, json::newtype("v0"), json::newtype("v1"), json::newtype("v2"),
                     json::newtype("v3"), json::newtype("v4"), json::newtype("v5"), json::newtype("v6"),
                     json::newtype("v7"));

const json::MediaCompute& AbMediaCompute::record() const {
  return std::visit([](const auto& compute) -> const json::MediaCompute& { return compute; },
                    static_cast<const variant&>(*this));
}

// The value is buffered whole; a syntax error in it fails at once. Whatever keeps it
// from reading as a compute (a wrong version key, a record with a missing or bad member)
// is not reported as such: only null is Unknown, everything else is the one message of
// the untagged member.
void json_read(const json::Value& value, AbMediaComputeOrUnknown& out) {
  try {
    AbMediaCompute known;
    json::read(value, known);
    out.known = std::move(known);
    return;
  } catch (const Error&) {
  }
  if (!value.is_null())
    throw Error("data did not match any variant of untagged enum AbMediaComputeOrUnknown");
  out.known.reset();
}

void json_read(json::Reader& reader, AbMediaComputeOrUnknown& out) {
  json_read(reader.value(), out);
}

void json_write(json::Writer& writer, const AbMediaComputeOrUnknown& value) {
  json::write(writer, value.known);
}

// A value under a key that the document does not define takes no nesting level while it
// is skipped, whether the document is read alone or inside a request; its compute is
// buffered, so every level of the compute counts.
PVL_JSON_DEFINE_RECORD_SKIPPING(AbMediaDcrInner, json::SkippedNesting::Free,
                                json::required("features", &AbMediaDcrInner::features),
                                json::required("consumes", &AbMediaDcrInner::consumes),
                                json::required("compute", &AbMediaDcrInner::compute));

PVL_JSON_DEFINE_ENUM(AbMediaDcr, json::newtype("v0"));

// A bare version string is refused without a position, so the whole-text read does not
// place errors itself: every other failure carries the position where it was found.
AbMediaDcr read_ab_media_dcr_json(std::string_view input) {
  json::Reader reader(input);
  AbMediaDcr document;
  json::read(reader, document);
  reader.end();
  return document;
}

std::string write_ab_media_dcr_json(const AbMediaDcr& document) {
  json::Writer writer;
  json::write(writer, document);
  return writer.take();
}

}  // namespace pvl::ab_media
