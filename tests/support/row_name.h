// The name of a table row in the test's name: the row's own name.
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, testing::ValuesIn(cases), row_name);
// A row with a name also prints as that name in gtest's messages
// ("GetParam() = ..."), by the PrintTo below: none of its own is needed.
// Rows of the two modes, a bool that holds in debug mode:
//   INSTANTIATE_TEST_SUITE_P(Modes, Suite, testing::Bool(), mode_name);
#pragma once

#include <ostream>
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

// gtest finds it by the namespace of the row's type: the global one, or the
// unnamed namespace of a test file, which the using-declaration reaches.  A
// row's own PrintTo, where it prints more than the name, is preferred to it.
template <typename Row>
    requires requires(const Row &row, std::ostream &os) { os << row.name; }
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

namespace {
using ::PrintTo;
} // namespace
