#pragma once
// A loopback stand-in for Google's OAuth endpoints, signing-key set and Drive, for one test.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.hpp"
#include "google/config.hpp"
#include "google/oauth_text.hpp"
#include "google/sign_in.hpp"
#include "google/token_reply.hpp"
#include "support/fake_drive.hpp"
#include "support/fake_http_server.hpp"
#include "support/token_minter.hpp"

namespace velmora::testing {

using google::FormPairs;

/// Splits "a=1&b=2" into decoded pairs, in order.
inline FormPairs split_form(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    std::string_view piece = text.substr(0, text.find('&'));
    auto equals = piece.find('=');
    pairs.emplace_back(google::percent_decode(piece.substr(0, equals)),
                       equals == std::string_view::npos
                           ? std::string()
                           : google::percent_decode(piece.substr(equals + 1)));
    text.remove_prefix(std::min(text.size(), piece.size() + 1));
  }
  return pairs;
}

inline std::string form_value(const FormPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

/// How the fake's consent page answers the authorization request.
enum class Consent { Approve, Deny, WrongState, ErrorAndCode };

/// Google as far as sign-in, refresh, revocation, the key set and Drive go. The token endpoint
/// checks the client, the code, the redirect address and the PKCE verifier against the
/// challenge.
class FakeGoogle {
 public:
  FakeGoogle(std::string client_id, std::string client_secret)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        server_([this](const FakeRequest& r) { return answer(r); }) {}

  /// The configuration whose endpoints all point at this fake.
  google::GoogleConfig config() const {
    google::GoogleConfig config{client_id_, client_secret_, "api-key", std::nullopt, {}};
    config.endpoints.auth = server_.url("/auth");
    config.endpoints.token = server_.url("/token");
    config.endpoints.revoke = server_.url("/revoke");
    config.endpoints.certs = server_.url("/certs");
    config.endpoints.drive = server_.url("/drive/v3");
    config.endpoints.drive_upload = server_.url("/upload/drive/v3");
    return config;
  }

  std::string url(const std::string& path) const { return server_.url(path); }

  /// What the fake hands out and how it behaves.
  struct Behaviour {
    std::string email = "Person@Example.com";
    Consent consent = Consent::Approve;
    bool grant_drive = true;             ///< the consent page keeps the Drive scope asked for
    bool hand_out_refresh_token = true;  ///< the code exchange's reply carries one
    bool rotate_refresh_tokens = false;  ///< a refresh's reply carries a new refresh token
    std::uint64_t access_lifetime = 3600;
    int certs_status = 200;
    std::string certs_body = R"({"keys":[]})";
    bool certs_stall = false;
    int token_status = 0;  ///< non-zero: the token endpoint answers every request with it
    FakeDrive::Behaviour drive;
  };

  /// Changes the behaviour under the fake's lock (its server runs on a thread of its own).
  template <class F>
  void change(F edit) {
    std::lock_guard lock(mutex_);
    edit(behaviour_);
  }

  /// Makes `token` a refresh token the fake accepts.
  void accept_refresh_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    live_refresh_.insert(token);
  }

  /// Makes `token` a refresh token whose refreshes grant `scope`.
  void accept_refresh_token(const std::string& token, const std::string& scope) {
    std::lock_guard lock(mutex_);
    live_refresh_.insert(token);
    refresh_scope_ = scope;
  }

  /// Reads or changes the fake's Drive under its lock.
  template <class F>
  auto with_drive(F use) {
    std::lock_guard lock(mutex_);
    return use(drive_);
  }

  /// The authorization request's parameters, in order, of the latest sign-in.
  FormPairs last_authorization() const {
    std::lock_guard lock(mutex_);
    return last_authorization_;
  }
  /// The forms the token endpoint received, in order.
  std::vector<FormPairs> token_forms() const {
    std::lock_guard lock(mutex_);
    return token_forms_;
  }
  /// The tokens the revocation endpoint received.
  std::vector<std::string> revoked() const {
    std::lock_guard lock(mutex_);
    return revoked_;
  }
  int certs_requests() const { return certs_requests_.load(); }
  /// Every request the fake received, in order.
  std::vector<FakeRequest> requests() const { return server_.requests(); }

 private:
  struct IssuedCode {
    std::string challenge;
    std::string redirect_uri;
    std::string scope;
  };

  FakeReply answer(const FakeRequest& request) {
    std::string_view target = request.target;
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/auth") return authorize(target);
    if (path == "/token") return token(split_form(request.body));
    if (path == "/revoke") {
      std::lock_guard lock(mutex_);
      revoked_.push_back(form_value(split_form(request.body), "token"));
      live_refresh_.erase(revoked_.back());
      return FakeReply{200, "", {}, false};
    }
    if (path == "/certs") {
      ++certs_requests_;
      std::lock_guard lock(mutex_);
      return FakeReply{behaviour_.certs_status,
                       behaviour_.certs_body,
                       {{"Content-Type", "application/json"}},
                       behaviour_.certs_stall};
    }
    std::lock_guard lock(mutex_);
    if (auto drive = drive_.answer(request, behaviour_.drive)) return *drive;
    return FakeReply{404, "not here", {}, false};
  }

  // The consent page: sends the browser back to the redirect address at once.
  FakeReply authorize(std::string_view target) {
    auto query = target.substr(target.find('?') + 1);
    FormPairs params = split_form(query);
    std::string redirect = form_value(params, "redirect_uri");
    std::string state = form_value(params, "state");
    std::string scope = form_value(params, "scope");
    std::lock_guard lock(mutex_);
    if (!behaviour_.grant_drive) scope = "openid email profile";
    last_authorization_ = params;
    std::string code = "code-" + std::to_string(++serial_);
    codes_[code] = {form_value(params, "code_challenge"), redirect, scope};
    std::string back = redirect + "/?";
    switch (behaviour_.consent) {
      case Consent::Approve:
        back += "state=" + state + "&code=" + code;
        break;
      case Consent::Deny:
        back += "error=access_denied&state=" + state;
        break;
      case Consent::WrongState:
        back += "state=not-" + state + "&code=" + code;
        break;
      case Consent::ErrorAndCode:
        back += "state=" + state + "&error=access_denied&code=" + code;
        break;
    }
    return FakeReply{302, "", {{"Location", back}}, false};
  }

  static FakeReply refuse(std::string why) {
    return FakeReply{400,
                     R"({"error":"invalid_grant","error_description":")" + why + R"("})",
                     {{"Content-Type", "application/json"}},
                     false};
  }

  std::string reply_json(const std::string& scope, const std::string& refresh) {
    std::uint64_t lifetime = behaviour_.access_lifetime;
    std::string id_token = unsigned_token(R"({"email":")" + behaviour_.email + R"(","exp":)" +
                                          std::to_string(google::unix_now() + lifetime) + "}");
    std::string json = R"({"access_token":"access-)" + std::to_string(++serial_) +
                       R"(","expires_in":)" + std::to_string(lifetime) +
                       R"(,"token_type":"Bearer","id_token":")" + id_token + R"(","scope":")" +
                       scope + R"(")";
    if (!refresh.empty()) json += R"(,"refresh_token":")" + refresh + R"(")";
    return json + "}";
  }

  FakeReply token(const FormPairs& form) {
    std::lock_guard lock(mutex_);
    token_forms_.push_back(form);
    if (behaviour_.token_status) {
      return FakeReply{
          behaviour_.token_status, R"({"error":"temporarily_unavailable"})", {}, false};
    }
    if (form_value(form, "client_id") != client_id_ ||
        form_value(form, "client_secret") != client_secret_) {
      return FakeReply{401, R"({"error":"invalid_client"})", {}, false};
    }
    std::string grant = form_value(form, "grant_type");
    if (grant == "authorization_code") return exchange_code(form);
    if (grant != "refresh_token") return refuse("unsupported grant");
    std::string used = form_value(form, "refresh_token");
    if (!live_refresh_.contains(used)) return refuse("Token has been expired or revoked.");
    std::string rotated;
    if (behaviour_.rotate_refresh_tokens) {
      live_refresh_.erase(used);
      rotated = "refresh-" + std::to_string(++serial_);
      live_refresh_.insert(rotated);
    }
    return FakeReply{200, reply_json(refresh_scope_, rotated), {}, false};
  }

  FakeReply exchange_code(const FormPairs& form) {
    auto issued = codes_.find(form_value(form, "code"));
    if (issued == codes_.end()) return refuse("Malformed auth code.");
    IssuedCode code = issued->second;
    codes_.erase(issued);  // a code works once
    if (form_value(form, "redirect_uri") != code.redirect_uri)
      return refuse("redirect_uri_mismatch");
    if (google::pkce_challenge(form_value(form, "code_verifier")) != code.challenge) {
      return refuse("Invalid code verifier.");
    }
    std::string refresh;
    if (behaviour_.hand_out_refresh_token) {
      refresh = "refresh-" + std::to_string(++serial_);
      live_refresh_.insert(refresh);
    }
    refresh_scope_ = code.scope;
    return FakeReply{200, reply_json(code.scope, refresh), {}, false};
  }

  std::string client_id_;
  std::string client_secret_;
  mutable std::mutex mutex_;
  Behaviour behaviour_;
  FormPairs last_authorization_;
  std::map<std::string, IssuedCode> codes_;
  std::set<std::string> live_refresh_;
  std::string refresh_scope_ = "openid email profile";
  std::vector<FormPairs> token_forms_;
  std::vector<std::string> revoked_;
  std::atomic<int> certs_requests_{0};
  FakeDrive drive_;
  int serial_ = 0;
  FakeHttpServer server_;  // last: it stops before the state it answers from goes
};

}  // namespace velmora::testing
