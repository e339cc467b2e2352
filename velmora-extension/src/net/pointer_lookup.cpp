#include "net/pointer_lookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "google/oauth_http.hpp"
#include "google/oauth_text.hpp"
#include "http/http_client.hpp"

namespace velmora {
namespace {

using google::JsonError;
using google::JsonKind;
using google::JsonRecord;
using google::JsonValue;

JsonError wrong_type(const JsonValue& value, std::string_view expected) {
  return JsonError{
      fmt::format("invalid type: {}, expected {}", google::json_kind_name(value.kind), expected),
      value.where};
}

Result<std::uint32_t, JsonError> read_version(const JsonRecord& record) {
  auto value = record.required_unsigned("v");
  if (!value) return unexpected(std::move(value.error()));
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    auto field = record.find("v");
    return unexpected(JsonError{fmt::format("invalid value: {}, expected u32", *value),
                                field && *field ? (*field)->where : google::JsonPosition{}});
  }
  return static_cast<std::uint32_t>(*value);
}

Result<std::vector<std::string>, JsonError> read_lan(const JsonRecord& record) {
  auto field = record.find("lan");
  if (!field) return unexpected(std::move(field.error()));
  if (!*field) return unexpected(JsonError{"missing field `lan`", record.end()});
  const JsonValue& list = **field;
  if (list.kind != JsonKind::Array) return unexpected(wrong_type(list, "a sequence"));
  std::vector<std::string> lan;
  for (const auto& item : list.items) {
    if (item.kind != JsonKind::String) return unexpected(wrong_type(item, "a string"));
    lan.push_back(item.text);
  }
  return lan;
}

Result<google::Pointer, JsonError> read_pointer(const JsonRecord& record) {
  google::Pointer pointer;
  auto v = read_version(record);
  if (!v) return unexpected(std::move(v.error()));
  pointer.v = *v;
  auto name = record.required_string("session_name");
  if (!name) return unexpected(std::move(name.error()));
  pointer.session_name = std::move(*name);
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

std::string status_text(long status) {
  auto reason = google::http_reason_phrase(status);
  return reason ? fmt::format("{} {}", status, *reason) : std::to_string(status);
}

}  // namespace

Result<google::Pointer, JsonError> parse_pointer(std::string_view text) {
  auto value = google::parse_json(text);
  if (!value) return unexpected(std::move(value.error()));
  auto record = JsonRecord::open(*value, "struct Pointer");
  if (!record) return unexpected(std::move(record.error()));
  return read_pointer(*record);
}

boost::asio::awaitable<Result<google::Pointer, google::GoogleError>> read_drive_pointer(
    google::GoogleEndpoints endpoints, std::string file_id, std::string api_key) {
  HttpRequest request;
  request.url = endpoints.drive + "/files/" + google::percent_encode(file_id) +
                "?alt=media&key=" + google::percent_encode(api_key);
  auto reply = co_await async_http_request(google::drive_http_client(), std::move(request));
  if (!reply) {
    // The transport names the URL, whose query carries the API key: keep only its path.
    std::string text = describe(reply.error());
    const std::string base = endpoints.drive + "/files/" + google::percent_encode(file_id);
    for (auto at = text.find(base + "?"); at != std::string::npos; at = text.find(base + "?")) {
      auto end = text.find_first_of(" :", at + base.size());
      text.replace(at, (end == std::string::npos ? text.size() : end) - at, base);
    }
    co_return unexpected(google::network_error(std::move(text)));
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return unexpected(google::google_said(
        fmt::format("couldn't read the session address (Drive {})", status_text(reply->status))));
  }
  auto pointer = parse_pointer(reply->body);
  if (!pointer) {
    co_return unexpected(google::google_said("session address file is damaged: " +
                                             google::describe(pointer.error())));
  }
  co_return std::move(*pointer);
}

std::vector<std::string> pointer_targets(const google::Pointer& pointer,
                                         const std::vector<std::string>& urls) {
  std::vector<std::string> targets;
  auto add = [&targets](std::string url) {
    if (std::find(targets.begin(), targets.end(), url) == targets.end()) {
      targets.push_back(std::move(url));
    }
  };
  for (const auto& address : pointer.lan) add("ws://" + address + "/");
  if (pointer.tunnel_host) add("wss://" + *pointer.tunnel_host + "/");
  for (const auto& url : urls) add(url);
  return targets;
}

}  // namespace velmora
