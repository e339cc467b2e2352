#pragma once
// A stand-in for the few Drive v3 requests Velmora makes: create a file's metadata, upload its
// content, add permissions. Files live in memory; tests can delete them or make requests fail.

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "google/oauth_text.hpp"
#include "support/fake_http_server.hpp"

namespace velmora::testing {

/// One Drive file as the fake keeps it.
struct FakeDriveFile {
  nlohmann::json metadata;  ///< as created
  std::optional<std::string> content;
  std::vector<nlohmann::json> permissions;
};

/// A permission request: its file, query and body.
struct FakePermission {
  std::string file_id;
  std::string query;
  nlohmann::json body;
};

/// Drive as far as the address file and e-mail invites go. Every request must carry a bearer
/// token that `accepts_token` takes; the answers follow Drive's error form.
class FakeDrive {
 public:
  /// How the fake behaves; changed under the owner's lock.
  struct Behaviour {
    int upload_status = 0;      ///< non-zero: uploads fail with this status
    int permission_status = 0;  ///< non-zero: permission requests fail with this status
    int create_status = 0;      ///< non-zero: creations fail with this status
    bool create_without_id = false;
    std::string failure_body;  ///< the body of a failure; Drive's JSON error form when empty
  };

  /// Answers `request` when its path is Drive's; none otherwise. The caller holds its lock.
  std::optional<FakeReply> answer(const FakeRequest& request, const Behaviour& behaviour) {
    std::string_view target = request.target;
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query =
        target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
    constexpr std::string_view upload = "/upload/drive/v3/files/";
    constexpr std::string_view files = "/drive/v3/files";
    if (!path.starts_with(upload) && !path.starts_with(files)) return std::nullopt;
    auto auth = request.headers.find("authorization");
    if (auth == request.headers.end() || !auth->second.starts_with("Bearer access-")) {
      return failure(401, "Request had invalid authentication credentials.", "");
    }
    if (path.starts_with(upload)) {
      return upload_media(google::percent_decode(path.substr(upload.size())), request, behaviour);
    }
    path.remove_prefix(files.size());
    if (path.empty() && request.method == "POST") return create(request, behaviour);
    constexpr std::string_view permissions = "/permissions";
    if (path.starts_with("/") && path.ends_with(permissions) && request.method == "POST") {
      std::string id(path.substr(1, path.size() - 1 - permissions.size()));
      return permit(google::percent_decode(id), std::string(query), request, behaviour);
    }
    return failure(404, "not a Drive request the fake knows", "");
  }

  std::map<std::string, FakeDriveFile> files;
  std::vector<FakePermission> permission_requests;
  int creations = 0;
  int uploads = 0;

 private:
  static FakeReply failure(int status, std::string message, const std::string& body) {
    if (!body.empty()) return FakeReply{status, body, {}, false};
    nlohmann::json error = {{"error", {{"code", status}, {"message", std::move(message)}}}};
    return FakeReply{status, error.dump(), {{"Content-Type", "application/json"}}, false};
  }

  static FakeReply ok(const nlohmann::json& body) {
    return FakeReply{200, body.dump(), {{"Content-Type", "application/json"}}, false};
  }

  FakeReply create(const FakeRequest& request, const Behaviour& behaviour) {
    if (behaviour.create_status) {
      return failure(behaviour.create_status, "creation refused", behaviour.failure_body);
    }
    std::string id = "file-" + std::to_string(++creations);
    files[id].metadata = nlohmann::json::parse(request.body, nullptr, false);
    if (behaviour.create_without_id) return ok({{"kind", "drive#file"}});
    return ok({{"id", id}});
  }

  FakeReply upload_media(const std::string& id, const FakeRequest& request,
                         const Behaviour& behaviour) {
    ++uploads;
    if (behaviour.upload_status) {
      return failure(behaviour.upload_status, "upload refused", behaviour.failure_body);
    }
    auto file = files.find(id);
    if (file == files.end()) return failure(404, "File not found: " + id + ".", "");
    file->second.content = request.body;
    return ok({{"id", id}});
  }

  FakeReply permit(const std::string& id, std::string query, const FakeRequest& request,
                   const Behaviour& behaviour) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    permission_requests.push_back({id, std::move(query), body});
    if (behaviour.permission_status) {
      return failure(behaviour.permission_status, "The user does not have sufficient permissions.",
                     behaviour.failure_body);
    }
    auto file = files.find(id);
    if (file == files.end()) return failure(404, "File not found: " + id + ".", "");
    file->second.permissions.push_back(body);
    return ok({{"id", "perm-" + std::to_string(permission_requests.size())}});
  }
};

}  // namespace velmora::testing
