// A table row of one tag's UID, the bytes in the order the tag sends them,
// printed in hex where a row fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

struct UidRow {
    friend void PrintTo(const UidRow &r, std::ostream *os)
    {
        *os << r.name << ", UID";
        char hex[4];
        for (uint8_t byte : r.uid) {
            std::snprintf(hex, sizeof hex, " %02x", byte);
            *os << hex;
        }
    }
    const char *name;
    std::vector<uint8_t> uid;
};
