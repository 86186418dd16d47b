// The name of a table row in the test's name: the row's own name.
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, testing::ValuesIn(cases), row_name);
#pragma once

#include <string>

struct RowName {
    template <typename Info> std::string operator()(const Info &row) const { return row.param.name; }
};

inline constexpr RowName row_name{};
