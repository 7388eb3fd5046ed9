#pragma once

// Helpers of the data-science native tests: read a whole text as a record, and the
// error text (plain form, position included) of a read that fails.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/document.h"

namespace pvl::data_science::test {

template <class T>
std::string read_failure(std::string_view text) {
  try {
    json::from_text<T>(text);
    return "ok";
  } catch (const Error& error) {
    return error.plain();
  }
}

// The canonical text of `text` read as T: the value written back.
template <class T>
std::string canonical(std::string_view text) {
  return json::to_text(json::from_text<T>(text));
}

struct Case {
  std::string input;
  std::string expected;  // the written-back text, or the plain error text
};

template <class T>
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string got;
    try {
      got = canonical<T>(c.input);
    } catch (const Error& error) {
      got = error.plain();
    }
    EXPECT_EQ(got, c.expected) << "input: " << c.input;
  }
}

}  // namespace pvl::data_science::test
