#pragma once
// The text forms of OAuth requests: percent-encoding, form bodies, query values and scope lists.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::google {

/// Letters, digits and - . _ ~ stay; every other byte becomes '%' and two upper-case hex digits.
std::string percent_encode(std::string_view text);

/// Keys and values of a form or query, in order.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

/// "key=value" pairs, both sides percent-encoded, joined with '&' in the given order.
std::string form_encode(const FormPairs& pairs);

/// '+' becomes a space and '%' with two hex digits (either case) that byte; a '%' not so followed
/// stays as it is. Bytes that aren't UTF-8 then become U+FFFD.
std::string percent_decode(std::string_view value);

/// The decoded rest of the first '&'-separated piece that begins with `name` and '='; none when
/// no piece does.
std::optional<std::string> oauth_query_param(std::string_view query, std::string_view name);

/// True when the space-separated `list` holds exactly `scope` (case-sensitive).
bool scope_includes(std::string_view list, std::string_view scope);

/// The Drive scope for the files this application created or opened.
inline constexpr std::string_view drive_file_scope = "https://www.googleapis.com/auth/drive.file";

}  // namespace velmora::google
