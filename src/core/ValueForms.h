// The forms of the values a signed manifest adds: digests written in hexadecimal and the UTC
// time of its Expires. The updater and the publishing tool read them the same way through
// these. Any thread: plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velquin {

// True for 32 hexadecimal digits in either letter case.
bool IsMd5Text(std::string_view text);

// True for 64 hexadecimal digits in either letter case.
bool IsSha256Text(std::string_view text);

// A UTC time as a signed manifest's Expires holds it: "2027-01-31T00:00:00Z", to the second.
std::string FormatUtcTime(int64_t unixTime);
// Reads exactly that form (a real date and time of day); false otherwise.
bool ParseUtcTime(std::string_view text, int64_t& unixTime);

}  // namespace velquin
