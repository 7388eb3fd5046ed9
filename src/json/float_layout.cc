#include "json/float_layout.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "common/error.h"

namespace pvl::json {
namespace {

// `upper` is the largest count of integer digits written without an exponent, `lower`
// the decimal exponent at or below which a fraction switches to the exponent form.
template <class F>
void append_layout(std::string& out, F value, int upper, int lower) {
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  char buf[64];
  // The scientific form of the shortest round-trip digits: d[.ddd]e(+|-)XX.
  const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  if (result.ec != std::errc()) throw PVL_FAULT("float formatting failed");
  const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e_pos = text.find('e');
  if (e_pos == std::string_view::npos) throw PVL_FAULT("float formatting without exponent");
  char digits[32];
  int n = 0;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (text[i] != '.') digits[n++] = text[i];
  }
  int sci_exponent = 0;
  std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  sci_exponent);
  const int k = sci_exponent - (n - 1);  // value = digits x 10^k
  const int p = n + k;                   // position of the decimal point
  const std::string_view d(digits, static_cast<std::size_t>(n));
  if (k >= 0 && p <= upper) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (p > 0 && p <= upper) {
    out += d.substr(0, static_cast<std::size_t>(p));
    out += '.';
    out += d.substr(static_cast<std::size_t>(p));
  } else if (p > lower && p <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-p), '0');
    out += d;
  } else {
    out += d[0];
    if (n > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    char exp_buf[16];
    const auto exp_end = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, p - 1).ptr;
    out.append(exp_buf, exp_end);
  }
}

}  // namespace

void append_f64(std::string& out, double value) {
  append_layout(out, value, 16, -5);
}
void append_f32(std::string& out, float value) {
  append_layout(out, value, 13, -6);
}

}  // namespace pvl::json
