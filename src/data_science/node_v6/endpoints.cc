#include <algorithm>
#include <string>

#include "common/compile_error.h"
#include "data_science/node_v6/node_v6.h"

namespace pvl::data_science::node_v6 {

// The endpoints of the connectors are built here and nowhere else. Bucket and region
// are user input that ends up in the host part of a URL; a character such as '#', '/',
// '@' or ':' would let a room send a party's data to another host, so only the
// characters that the providers themselves allow in these names are accepted.

namespace {

bool is_name_character(char c, bool underscore) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || (underscore && c == '_');
}

void check_name(std::string_view value, std::string_view what, bool underscore) {
  if (std::all_of(value.begin(), value.end(), [&](char c) { return is_name_character(c, underscore); }))
    return;
  std::string message = "Invalid ";
  message.append(what).append(" '").append(value).append("': only lower-case letters, digits, ");
  message.append(underscore ? "'.', '-' and '_'" : "'.' and '-'").append(" are allowed");
  throw CompileError(std::move(message));
}

}  // namespace

void check_aws_bucket(std::string_view bucket) {
  check_name(bucket, "bucket name", false);
}

void check_aws_region(std::string_view region) {
  check_name(region, "region", false);
}

void check_gcs_bucket(std::string_view bucket) {
  check_name(bucket, "bucket name", true);
}

std::string aws_s3_endpoint(std::string_view bucket, std::string_view region) {
  check_aws_bucket(bucket);
  check_aws_region(region);
  std::string endpoint = "https://";
  endpoint.append(bucket).append(".s3.").append(region).append(".amazonaws.com");
  return endpoint;
}

std::string gcs_endpoint(std::string_view bucket) {
  check_gcs_bucket(bucket);
  std::string endpoint = "https://";
  endpoint.append(bucket).append(".storage.googleapis.com");
  return endpoint;
}

}  // namespace pvl::data_science::node_v6
