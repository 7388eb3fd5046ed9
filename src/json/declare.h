#pragma once

// Declaring JSON types. A header that defines a record or an enumeration declares its
// codec with one line; the definition (the one description of its JSON form) lives in a
// .cc file, where the generic templates of json/record.h and json/enumeration.h are
// instantiated once. Headers therefore never pull in the generic machinery.
//
// 1. A record (object with keys in any order, or array of its fields in declaration
//    order; unknown keys skipped; duplicate, missing and length errors by the rules):
//
//      // header, in the record's namespace
//      struct EnclaveSpecificationV0 {
//        std::string id;
//        std::string attestation_proto_base64;
//        std::uint32_t worker_protocol = 0;
//        friend bool operator==(const EnclaveSpecificationV0&, const EnclaveSpecificationV0&) = default;
//      };
//      PVL_JSON_DECLARE_RECORD(EnclaveSpecificationV0);
//
//      // .cc, same namespace; the type name is the one the error texts show
//      PVL_JSON_DEFINE_RECORD(EnclaveSpecificationV0,
//          json::required("id", &EnclaveSpecificationV0::id),
//          json::required("attestationProtoBase64", &EnclaveSpecificationV0::attestation_proto_base64),
//          json::required("workerProtocol", &EnclaveSpecificationV0::worker_protocol));
//
//    Presence of a field: json::required (missing key fails with "missing field"),
//    json::optional (std::optional member; absent key or null gives none, written as
//    null), json::omitted (as optional, but left out when writing an absent value),
//    json::defaulted(key, member, value) (absent key, or end of the array form, gives
//    `value`; null is not accepted unless the member's type accepts it).
//    A record whose description is built by a helper (shared layouts) uses
//    PVL_JSON_DEFINE_RECORD_AS(Type, schema_expression).
//
// 2. An enumeration of unit variants held as a C++ enum class (values 0..n-1 in
//    declaration order), read as "NAME" or {"NAME": null}, written as "NAME":
//
//      enum class FormatType { String, Integer, ... };
//      PVL_JSON_DECLARE(FormatType);                                   // header
//      PVL_JSON_DEFINE_UNIT_ENUM(FormatType, "STRING", "INTEGER", ...);  // .cc
//
// 3. An enumeration with content, held as a std::variant whose alternatives follow the
//    variant table in order: json::newtype("name") (an object {"name": content}),
//    json::unit("name") (an empty struct alternative; "name" or {"name": null}),
//    json::empty_tuple("name", "CodeName") (an empty struct alternative; {"name": []}):
//
//      using CredentialsDependency = std::variant<UserCredentials, RezozezDsp>;
//      PVL_JSON_DEFINE_ENUM(CredentialsDependency, json::newtype("user"), json::unit("rezozezDsp"));
//
//    A newtype's content may be a record without fields (an empty struct declared with
//    PVL_JSON_DECLARE_RECORD and defined by PVL_JSON_DEFINE_RECORD_AS(T, json::record<T>("T"))):
//    it reads as any object or an empty array and is written {"name":{}}. What a variant
//    carries follows its kind in the table, never whether its type is empty; a newtype
//    over an empty type without a codec does not compile.
//
//    A type alias cannot carry its own name into the error texts' "tuple variant X::Y";
//    declare the variant as a struct deriving from std::variant where that matters, or
//    use PVL_JSON_DEFINE_ENUM_AS(Type, json::enumeration<Type>("Name", ...)).
//
// 4. A version-keyed document ({"v4": {...}}) is such an enumeration whose variants are
//    all newtypes: PVL_JSON_DEFINE_ENUM(DataScienceDataRoom, json::newtype("v4"), ...).
//
// 5. An untagged known-or-unknown value is json::KnownOrUnknown<T> (json/codec.h): the
//    value is buffered and read as T; any failure of that read gives Unknown (written
//    as null). Syntax errors inside the value still fail the document.
//
// 6. Adjacent tagging ({"type": "NAME", "value": content}, either order, or the array
//    [tag, content]); the variant table gives unit and newtype variants, unit variants
//    name their code name for "unit variant Enum::Code":
//
//      PVL_JSON_DEFINE_ADJACENT(RequirementFlagValue, "type", "value",
//          json::unit("SUPPORTED", "Supported"), json::unit("DATASET", "Dataset"),
//          json::newtype("PROPERTY"));
//
// 7. Internal tagging ({"kind": "name", ...fields of the variant's record}); every
//    newtype alternative is a record declared with PVL_JSON_DECLARE_RECORD:
//
//      PVL_JSON_DEFINE_INTERNAL(Audience, "kind", json::newtype("advertiser"), ...);
//
// Reading a whole document: json::from_text<T>(text) (json/document.h), which allows
// only whitespace after the value. Writing one: json::to_text(value). Both work for any
// declared type and for the generic ones (std::string, integers, floats, bool,
// std::optional, std::vector, std::map<std::string, T>, json::Value).

namespace pvl::json {
class Reader;
class Value;
class Writer;
class ObjectWriter;
}  // namespace pvl::json

// Declares the codec of a type in the type's own namespace (found by argument-dependent
// lookup).
#define PVL_JSON_DECLARE(Type)                                \
  void json_read(::pvl::json::Reader& reader, Type& out);     \
  void json_read(const ::pvl::json::Value& value, Type& out); \
  void json_write(::pvl::json::Writer& writer, const Type& value)

// A record also writes its members into an object opened by someone else (internal
// tagging).
#define PVL_JSON_DECLARE_RECORD(Type) \
  PVL_JSON_DECLARE(Type);             \
  void json_write_fields(::pvl::json::ObjectWriter& object, const Type& value)
