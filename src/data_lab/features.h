/*
 * Holds the texts that creation writes unchanged into a document's feature list. They are
 * therefore part of the stored format: changing one means that documents written earlier no longer
 * match it.
 */
#pragma once

// The feature names a data lab is created with and its compilers test.

#include <string_view>

namespace pvl::data_lab {

inline constexpr std::string_view kUseAnnotatedParquetValidation = "USE_ANNOTATED_PARQUET_VALIDATION";
inline constexpr std::string_view kValidationFileTypeDetection = "VALIDATION_FILE_TYPE_DETECTION";
inline constexpr std::string_view kFixedMultipleMatchingIdBug = "FIXED_MULTIPLE_MATCHING_ID_BUG";
// Listed from v8 on and its Pandas counterpart from v9 on, so a v8 lab has this one alone.
inline constexpr std::string_view kFixedValidationDropDuplicatesBug = "FIXED_VALIDATION_DROP_DUPLICATES_BUG";
inline constexpr std::string_view kFixedValidationDropDuplicatesBugPandas =
    "FIXED_VALIDATION_DROP_DUPLICATES_BUG_PANDAS";
inline constexpr std::string_view kComputeStatistics = "COMPUTE_STATISTICS";
inline constexpr std::string_view kValidateMatching = "VALIDATE_MATCHING";
// Listed from v2 on whether or not the lab has segments; VALIDATE_SEGMENTS is the one that depends
// on the switch.
inline constexpr std::string_view kOptionalSegmentsDataset = "OPTIONAL_SEGMENTS_DATASET";
inline constexpr std::string_view kFixedDemographicsNaBug = "FIXED_DEMOGRAPHICS_NA_BUG";
inline constexpr std::string_view kFixedSegmentsDistDedupeBug = "FIXED_SEGMENTS_DIST_DEDUPE_BUG";
inline constexpr std::string_view kMdcrDataNodeNames = "MDCR_DATA_NODE_NAMES";
inline constexpr std::string_view kValidateSegments = "VALIDATE_SEGMENTS";
inline constexpr std::string_view kValidateDemographics = "VALIDATE_DEMOGRAPHICS";
inline constexpr std::string_view kValidateEmbeddings = "VALIDATE_EMBEDDINGS";
inline constexpr std::string_view kForceSparkValidation = "FORCE_SPARK_VALIDATION";
// Absent before v7, even though the input's switch defaults to true.
inline constexpr std::string_view kDropInvalidRows = "DROP_INVALID_ROWS";

}  // namespace pvl::data_lab
