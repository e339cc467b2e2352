/*
 * Builds the address file's JSON and carries out the host's Drive v3 calls on it: create, upload,
 * share with anyone or with one user, and the joiner's unauthenticated read. Every authorized call
 * goes through drive_request, which sends the bearer token and hands the reply to
 * drive_error_text. That turns a 2xx reply into JSON and any other status into a DriveError that
 * keeps the status. Read-back parses strictly through parse_pointer and read_pointer on the JSON
 * reader. Transport errors pass through without_query, because URLs here can carry an API key or
 * an invite message.
 */
#include "google/drive.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base/utf8.hpp"
#include "google/oauth_http.hpp"
#include "google/oauth_text.hpp"

namespace velmora::google {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// No indentation and no newlines; invalid UTF-8 inside a string becomes U+FFFD instead of
// throwing.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Google's message in an error reply ({"error": {"message": ...}}), else the body itself.
std::string drive_message(const std::string& body) {
  // Parsed without exceptions: bad JSON yields a discarded value, which isn't an object, so the
  // raw body is used instead.
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  // The body is repaired because it ends up in text people see.
  return repair_utf8(body);
}

DriveError drive_error(GoogleError error, long status = 0) {
  return DriveError{std::move(error), status};
}

// The transport's text names the URL; its query can carry an e-mail invite's message, and with
// it the invite link's secret, so only the part before the query is shown.
std::string without_query(std::string text, const std::string& url) {
  auto query = url.find('?');
  if (query == std::string::npos) return text;
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + query)) {
    text.replace(at, url.size(), url.substr(0, query));
  }
  return text;
}

// The standard reason phrases of the statuses a server may send.
constexpr std::pair<long, std::string_view> reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// "404 Not Found", or the bare number for a status without a standard phrase.
std::string reply_status_text(long status) {
  // Unlike drive_error_text, an unknown status is shown as its number alone, with no placeholder
  // phrase.
  auto reason = http_reason_phrase(status);
  return reason ? fmt::format("{} {}", status, *reason) : std::to_string(status);
}

JsonError wrong_type(const JsonValue& value, std::string_view expected) {
  return JsonError{
      fmt::format("invalid type: {}, expected {}", json_kind_name(value.kind), expected),
      value.where};
}

Result<std::uint32_t, JsonError> read_version(const JsonRecord& record) {
  auto value = record.required_unsigned("v");
  if (!value) return unexpected(std::move(value.error()));
  // required_unsigned can give more than 32 bits, so 4294967296 and above are refused, naming the
  // place of `v` when it is found.
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    auto field = record.find("v");
    return unexpected(JsonError{fmt::format("invalid value: {}, expected u32", *value),
                                field && *field ? (*field)->where : JsonPosition{}});
  }
  return static_cast<std::uint32_t>(*value);
}

Result<std::vector<std::string>, JsonError> read_lan(const JsonRecord& record) {
  auto field = record.find("lan");
  if (!field) return unexpected(std::move(field.error()));
  // A missing `lan` is an error at the record's end; an empty array is allowed and gives no
  // addresses.
  if (!*field) return unexpected(JsonError{"missing field `lan`", record.end()});
  const JsonValue& list = **field;
  if (list.kind != JsonKind::Array) return unexpected(wrong_type(list, "a sequence"));
  std::vector<std::string> lan;
  // The first item that isn't a string ends the read; numbers are not converted to text.
  for (const auto& item : list.items) {
    if (item.kind != JsonKind::String) return unexpected(wrong_type(item, "a string"));
    lan.push_back(item.text);
  }
  return lan;
}

Result<Pointer, JsonError> read_pointer(const JsonRecord& record) {
  Pointer pointer;
  // Members are read in this order, so the first bad one in this order is the error reported.
  auto v = read_version(record);
  if (!v) return unexpected(std::move(v.error()));
  pointer.v = *v;
  auto name = record.required_string("session_name");
  if (!name) return unexpected(std::move(name.error()));
  pointer.session_name = std::move(*name);
  // tunnel_host may be absent, which leaves none.
  auto tunnel = record.optional_string("tunnel_host");
  if (!tunnel) return unexpected(std::move(tunnel.error()));
  pointer.tunnel_host = std::move(*tunnel);
  auto lan = read_lan(record);
  if (!lan) return unexpected(std::move(lan.error()));
  pointer.lan = std::move(*lan);
  auto status = record.required_string("status");
  if (!status) return unexpected(std::move(status.error()));
  pointer.status = std::move(*status);
  auto updated = record.required_unsigned("updated_at");
  if (!updated) return unexpected(std::move(updated.error()));
  pointer.updated_at = *updated;
  return pointer;
}

}  // namespace

std::string pointer_json(const Pointer& pointer) {
  // ordered_json keeps insertion order, which is the member order the file promises; a missing
  // tunnel host is written as null, not left out.
  ordered_json out;
  out["v"] = pointer.v;
  out["session_name"] = pointer.session_name;
  out["tunnel_host"] =
      pointer.tunnel_host ? ordered_json(*pointer.tunnel_host) : ordered_json(nullptr);
  out["lan"] = pointer.lan;
  out["status"] = pointer.status;
  out["updated_at"] = pointer.updated_at;
  return compact(out);
}

std::string pointer_file_name(std::string_view session_name) {
  // The separator is an en dash, not a hyphen.
  return "Velmora \u2013 " + std::string(session_name) + ".json";
}

std::string describe(const DriveError& error) {
  return describe(error.error);
}

std::optional<std::string_view> http_reason_phrase(long status) {
  for (const auto& [code, phrase] : reason_phrases) {
    if (code == status) return phrase;
  }
  return std::nullopt;
}

Result<json, DriveError> drive_error_text(const HttpResponse& reply) {
  // Success is the range 200 to 299, both ends included.
  if (reply.status >= 200 && reply.status <= 299) {
    auto value = json::parse(reply.body, nullptr, false);
    // An empty or non-JSON success body, such as a 204's, becomes null rather than an error.
    if (value.is_discarded()) return json(nullptr);
    return value;
  }
  // The status is kept in the DriveError so callers can branch on it (a 404, say) without reading
  // the text.
  auto reason = http_reason_phrase(reply.status).value_or("<unknown status code>");
  return unexpected(drive_error(
      google_said(fmt::format("Drive {} {}: {}", reply.status, reason, drive_message(reply.body))),
      reply.status));
}

boost::asio::awaitable<Result<json, DriveError>> drive_request(std::string method, std::string url,
                                                               std::string access_token,
                                                               std::optional<std::string> body) {
  // `url` is copied, not moved, because without_query still needs it when no reply comes.
  HttpRequest request{std::move(method), url, {}, {}};
  request.headers.push_back({"authorization", "Bearer " + access_token});
  if (body) {
    // The content type is sent only when there is a body.
    request.headers.push_back({"content-type", "application/json"});
    request.body = std::move(*body);
  }
  auto reply = co_await async_http_request(drive_http_client(), std::move(request));
  if (!reply) {
    // No reply came, so the status stays 0.
    co_return unexpected(drive_error(network_error(without_query(describe(reply.error()), url))));
  }
  co_return drive_error_text(*reply);
}

boost::asio::awaitable<Result<void, DriveError>> drive_upload_media(
    const GoogleEndpoints& endpoints, std::string file_id, std::string access_token,
    Pointer pointer) {
  // The id is percent-encoded so it stays one path segment; uploadType=media makes the body the
  // file's raw content rather than metadata.
  std::string url =
      endpoints.drive_upload + "/files/" + percent_encode(file_id) + "?uploadType=media";
  auto reply = co_await drive_request("PATCH", std::move(url), std::move(access_token),
                                      pointer_json(pointer));
  // A successful reply's JSON is not needed and is dropped.
  if (!reply) co_return unexpected(std::move(reply.error()));
  co_return Result<void, DriveError>{};
}

boost::asio::awaitable<Result<std::string, DriveError>> drive_create_pointer_file(
    const GoogleEndpoints& endpoints, std::string access_token, std::string session_name) {
  ordered_json metadata;
  metadata["name"] = pointer_file_name(session_name);
  metadata["mimeType"] = "application/json";
  metadata["description"] = pointer_file_description;
  // fields=id asks for just the id; only metadata is sent, so the new file has no content until
  // drive_upload_media runs.
  auto reply = co_await drive_request("POST", endpoints.drive + "/files?fields=id",
                                      std::move(access_token), compact(metadata));
  if (!reply) co_return unexpected(std::move(reply.error()));
  if (reply->is_object()) {
    auto id = reply->find("id");
    if (id != reply->end() && id->is_string()) co_return id->get<std::string>();
  }
  // Also reached for a 2xx reply that wasn't JSON, which drive_error_text turned into null; this
  // error carries status 0.
  co_return unexpected(drive_error(google_said("Drive returned no file id")));
}

boost::asio::awaitable<Result<void, DriveError>> drive_share_with_anyone(
    const GoogleEndpoints& endpoints, std::string file_id, std::string access_token) {
  // Anyone who knows the id may read it, which lets joiners read with only the API key and no
  // sign-in.
  ordered_json permission = {{"type", "anyone"}, {"role", "reader"}};
  std::string url = endpoints.drive + "/files/" + percent_encode(file_id) + "/permissions";
  auto reply =
      co_await drive_request("POST", std::move(url), std::move(access_token), compact(permission));
  if (!reply) co_return unexpected(std::move(reply.error()));
  co_return Result<void, DriveError>{};
}

boost::asio::awaitable<Result<void, DriveError>> drive_share_with_user(
    const GoogleEndpoints& endpoints, std::string file_id, std::string access_token,
    std::string email, std::string message) {
  ordered_json permission = {
      {"type", "user"}, {"role", "reader"}, {"emailAddress", std::move(email)}};
  // The message travels in the query, percent-encoded, which is why drive_request strips the query
  // from transport errors.
  std::string url =
      endpoints.drive + "/files/" + percent_encode(file_id) +
      "/permissions?sendNotificationEmail=true&emailMessage=" + percent_encode(message);
  auto reply =
      co_await drive_request("POST", std::move(url), std::move(access_token), compact(permission));
  if (!reply) co_return unexpected(std::move(reply.error()));
  co_return Result<void, DriveError>{};
}

// The address file, as the joiners read it.

Result<Pointer, JsonError> parse_pointer(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return unexpected(std::move(value.error()));
  auto record = JsonRecord::open(*value, "struct Pointer");
  if (!record) return unexpected(std::move(record.error()));
  return read_pointer(*record);
}

boost::asio::awaitable<Result<Pointer, GoogleError>> read_drive_pointer(GoogleEndpoints endpoints,
                                                                        std::string file_id,
                                                                        std::string api_key) {
  // No bearer token is sent: the API key alone goes in the query, and both it and the id are
  // encoded.
  const std::string url = endpoints.drive + "/files/" + percent_encode(file_id) +
                          "?alt=media&key=" + percent_encode(api_key);
  HttpRequest request{"GET", url, {}, {}};
  auto reply = co_await async_http_request(drive_http_client(), std::move(request));
  if (!reply) {
    // The transport names the URL, whose query carries the API key: keep only its path.
    co_return unexpected(network_error(without_query(describe(reply.error()), url)));
  }
  // Any status outside 2xx is refused before the body is looked at.
  if (reply->status < 200 || reply->status > 299) {
    co_return unexpected(google_said(fmt::format("couldn't read the session address (Drive {})",
                                                 reply_status_text(reply->status))));
  }
  // The whole body must be exactly one address file; the JSON error's description, with its place,
  // goes into the message.
  auto pointer = parse_pointer(reply->body);
  if (!pointer) {
    co_return unexpected(
        google_said("session address file is damaged: " + describe(pointer.error())));
  }
  co_return std::move(*pointer);
}

}  // namespace velmora::google
