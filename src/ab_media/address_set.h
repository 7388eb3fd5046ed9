#pragma once

// The order in which the multiple-roles check of AB media rooms visits a set of participant
// addresses. Rooms compiled before this module named, among several addresses shared by two
// roles, the first one met while walking an address set in its storage order; the rooms it
// compiles are verified by recompiling them, so that order is kept exactly: an open-addressing
// table of 16-wide control groups with triangular probing, sized for the list it is built from,
// keyed by SipHash-1-3 (both keys zero) of the address bytes followed by 0xFF.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pvl::ab_media {

// SipHash-1-3 with both keys zero over `bytes`.
std::uint64_t sip_hash_1_3(std::string_view bytes);

// The distinct addresses of `list` in the table's storage order.
std::vector<std::string_view> address_set_order(std::span<const std::string> list);

}  // namespace pvl::ab_media
