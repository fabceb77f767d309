#pragma once
// Text shown inside an error or a log line between double quotes, escaped so that it can
// neither end the quotes early nor break the line.
#include <string>
#include <string_view>

namespace wendrill_core {

// "…" with \" \\ \n \r \t \0 escaped and any other control byte (and DEL) as \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace wendrill_core
