#pragma once

// Every data-science version's row, by version number. A version's behaviour is its row:
// v4 to v8 in family_v4/profile.h, v9 to v16 in family_v9/profile.h. The records of a
// version (version_documents.h) read its node format and configuration key count from
// the row; the compiles (family_v4/family.h, the node compilers) read the other fields.

#include <cstddef>

#include "data_science/family_v4/profile.h"
#include "data_science/family_v9/profile.h"

namespace pvl::data_science {

inline constexpr unsigned kFirstVersion = 4;
inline constexpr unsigned kLastVersion = 16;

inline constexpr const family_v4::DataScienceProfile* kProfiles[] = {
    &family_v4::kV4,  &family_v4::kV5,  &family_v4::kV6,  &family_v4::kV7,  &family_v4::kV8,
    &family_v9::kV9,  &family_v9::kV10, &family_v9::kV11, &family_v9::kV12, &family_v9::kV13,
    &family_v9::kV14, &family_v9::kV15, &family_v9::kV16};

// The row of version `Version` ("v4" is 4).
template <unsigned Version>
  requires(Version >= kFirstVersion && Version <= kLastVersion)
inline constexpr const family_v4::DataScienceProfile& profile_of = *kProfiles[Version - kFirstVersion];

// A row's version index is its place in the version-keyed documents (0 for "v4").
static_assert([] {
  for (std::size_t i = 0; i < std::size(kProfiles); ++i) {
    if (kProfiles[i]->version_index != i) return false;
  }
  return std::size(kProfiles) == kLastVersion - kFirstVersion + 1;
}());

}  // namespace pvl::data_science
