#pragma once
// A password written into a link ("https://user:secret@host/file"). It is a secret: the
// link a job keeps, stores, shows and logs goes without it (the user name stays), and only
// the requests carry it again.
#include <optional>
#include <string>
#include <string_view>

namespace wendrill_core {

struct SplitLink {
  std::string shown;                    // the link without its password
  std::optional<std::string> password;  // as written in the link (percent-encoded)
  bool user = false;                    // `shown` names a user
};

// The link without its password; a text that is not an absolute link is given back as it
// is, with no password.
SplitLink split_link_password(std::string_view link);

// The link with `password` written back in; `shown` unchanged without one.
std::string link_with_password(std::string_view shown, const std::optional<std::string>& password);

// The link a form's text names, for a form that shows `shown` (a link whose password was
// taken out): `password` goes back in while the text, trimmed of white space, is still
// `shown`; a text the user changed is taken as typed, trimmed.
std::string typed_link_with_password(std::string_view text, std::string_view shown,
                                     const std::optional<std::string>& password);

}  // namespace wendrill_core
