// The name of a table row in the test's name: the row's own name.
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, testing::ValuesIn(cases), row_name);
// Rows of the two modes, a bool that holds in debug mode:
//   INSTANTIATE_TEST_SUITE_P(Modes, Suite, testing::Bool(), mode_name);
#pragma once

#include <string>

struct RowName {
    template <typename Info> std::string operator()(const Info &row) const { return row.param.name; }
};

inline constexpr RowName row_name{};

struct ModeName {
    template <typename Info> std::string operator()(const Info &row) const
    {
        return row.param ? "debug_mode" : "normal_mode";
    }
};

inline constexpr ModeName mode_name{};
