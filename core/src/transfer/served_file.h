#pragma once
// The file a download's bytes come from, as the answer that began them described it, and
// whether a later answer still comes from it. A file replaced on the server while its
// ranges are fetched would otherwise end as the bytes of both versions joined into one.
// Pure functions; any thread may call them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "records/file_validators.h"

namespace wendrill_core {

inline constexpr std::string_view kFileChangedText = "file changed on the server, starting it again";

// How an answer's file compares with the known one. OtherTag: the strong ETags differ while
// the Last-Modified dates and the sizes agree, as when nodes behind a balancer tag the same
// bytes each their own way (or the file changed within the same second, keeping its size).
enum class FileMatch : std::uint8_t { Same, OtherTag, Other };

// The validators the two carry are compared: the ETags when both have one (OtherTag as
// above), else the dates when both have one; and the sizes when both are known. Nothing
// to compare counts as the same file.
FileMatch match_file(const ServedFile& known, const FileValidators& now, std::optional<std::uint64_t> now_total);

// The known validators of the kinds `now` also carries: a server that no longer sends a
// kind could not compare it, and a new answer's own validators never vouch for old bytes.
FileValidators shared_validators(const FileValidators& known, const FileValidators& now);

// The If-Range value of a ranged request: the strong ETag, else the Last-Modified date;
// none when the file has neither (a weak ETag cannot vouch for bytes).
std::optional<std::string> if_range_value(const FileValidators& validators);

// How a 2xx answer to one of the run's transfers compares with `known`: match_file with
// the answer's size (the Content-Range total of a 206, the Content-Length of any other);
// a whole body sent for a request that carried If-Range is Other unless the answer names
// the file (a server that ignores ranges) or has only another ETag. `known_tag` says the
// answer carries the known strong ETag itself.
struct AnswerMatch {
  FileMatch match = FileMatch::Same;
  bool known_tag = false;
};
AnswerMatch match_answer(const ServedFile& known, int status, const HeaderMap& headers, bool sent_if_range);
// What sets an answer's file apart from the known one, when match_answer finds another:
// the size alone (every validator both carry agrees), the ETag alone (the sizes and the
// dates, where both have one, agree), or more than that.
enum class FileChange : std::uint8_t { Size, Tag, More };
FileChange answer_difference(const ServedFile& known, int status, const HeaderMap& headers);

// For callers that do not ask again: whether the answer is not plainly the known file
// (another ETag with the same date and size counts as another file).
bool shows_other_file(const ServedFile& known, int status, const HeaderMap& headers, bool sent_if_range);

}  // namespace wendrill_core
