#pragma once
// The file a download run writes, as the run's first answer described it, and whether a
// later answer still comes from it. A file replaced on the server while its ranges are
// fetched would otherwise end as the bytes of both versions joined into one.
// Pure functions; any thread may call them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/resume_mark.h"
#include "http/headers.h"

namespace wendrill_core {

inline constexpr std::string_view kFileChangedText = "file changed on the server, starting it again";

struct ServedFile {
  FileValidators validators;
  std::optional<std::uint64_t> total;
};

// The If-Range value of a ranged request: the strong ETag, else the Last-Modified date;
// none when the file has neither (a weak ETag cannot vouch for bytes).
std::optional<std::string> if_range_value(const FileValidators& validators);

// Whether a 2xx answer to one of the run's transfers shows another file than `known`:
// other validators, another size (the Content-Range total of a 206, the Content-Length
// of any other answer), or a whole body sent for a request that carried If-Range,
// unless the answer names the same file (a server that ignores ranges).
bool shows_other_file(const ServedFile& known, int status, const HeaderMap& headers, bool sent_if_range);

}  // namespace wendrill_core
