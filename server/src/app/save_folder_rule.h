#pragma once
// The windows' rule for a folder typed into a form: they refuse what the local API would
// refuse, and what the disk would, in the user's words, before anything is sent. A
// relative folder would be taken from the program's working folder. The forms, unlike
// the API, read "~" as the user's home folder, as a shell does.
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

// The refusals below speak to the user: each starts with the label of the field the
// folder was typed into ("Save to", "Download location") and names the folder.

// None for an absent or blank folder (the default folder is used) and for an absolute
// one, "~/" as the home folder; else why the text cannot be a folder ("Save to:
// "dl" is not a full path: start it with / or ~/"). Reads nothing: safe on the window's
// thread.
std::optional<std::string> save_folder_refusal(const std::optional<std::string>& folder, std::string_view label);

// save_folder_refusal, then what the file system says without changing it: a folder
// inside a hidden folder of the home, or a file where the folder or one of its parents
// would be ("Save to: /srv/a is a file, not a folder"). Off the window's thread.
std::optional<std::string> save_folder_problem(const std::optional<std::string>& folder, std::string_view label);

// "Save to: /proc/x cannot be created: <reason>", for a folder the add could not make.
std::string folder_not_created(std::string_view folder, std::string_view label, std::string_view reason);

// save_folder_problem, then the folder is made with its parents; why not, when it
// could not be. Off the window's thread.
std::optional<std::string> make_save_folder(const std::optional<std::string>& folder, std::string_view label);

}  // namespace wendrill
