#pragma once
// The local API's rule for the folder a new download is saved into, for the window
// forms: they refuse the folders the API refuses, with its message, before anything is
// sent or created. A relative folder would be taken from the program's working folder.
// The forms, unlike the API, read "~" as the user's home folder, as a shell does.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendrill {

// The "Save to" text as the forms mean it: trimmed, with "~" alone or a leading "~/"
// standing for `home` (left as typed without one). "~name/" is not expanded.
std::string form_save_folder(std::string_view text, const std::optional<std::filesystem::path>& home);
// The same with the user's home folder ($HOME, else the account's).
std::string form_save_folder(std::string_view text);
// form_save_folder, none when blank (the default folder is used).
std::optional<std::string> form_save_folder_or_none(std::string_view text);

// None for an absent or blank folder (the default folder is used) and for an absolute
// one, "~/" as the home folder; else the message the API answers ("save_dir must be an
// absolute folder").
std::optional<std::string> save_folder_refusal(const std::optional<std::string>& folder);

}  // namespace wendrill
