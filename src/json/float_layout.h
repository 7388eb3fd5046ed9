#pragma once

#include <string>

namespace pvl::json {

// Appends a finite float in the project's layout: the shortest digits that read back to
// the same value at the value's own width, laid out as plain digits with ".0", a
// decimal fraction, a leading "0.", or an exponent form ("1e16", "1.5e-7"), depending on
// the decimal exponent. 64-bit values switch to the exponent form above 16 integer
// digits and below 5 leading zeros; 32-bit values above 13 and below 6. Zero is "0.0",
// negative zero "-0.0". Callers write non-finite values as null themselves.
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);

}  // namespace pvl::json
