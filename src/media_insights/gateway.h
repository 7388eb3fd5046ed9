#pragma once

// The gateway side of media insights requests: a request compiled into an encoded
// OrxRequest, and the gateway's OrxResponse decompiled into the JSON answer.

#include <string>
#include <string_view>

namespace pvl::media_insights {

// Reads the request, compiles it, then decodes the caller's length-delimited UserAuth
// and returns the length-delimited OrxRequest.
std::string compile_media_insights_request_from_json(std::string_view input,
                                                     std::string_view user_auth_serialized);

// Reads the request that was answered, decodes the length-delimited OrxResponse and
// returns the answer as JSON ({"<tag>": {...}}); a retrieved room is verified by
// recompiling its stored document.
std::string decompile_media_insights_response_from_json(std::string_view input,
                                                        std::string_view orx_response_serialized);

}  // namespace pvl::media_insights
