/*
 * Sends single HTTP/1.1 requests through libcurl, either blocking the caller or, for the async
 * variants, inside a thread job that a coroutine awaits. Each request gets a fresh easy handle
 * configured from the shared options. on_body fills a Transfer record up to the size limit, and
 * on_progress polls the caller's abort flag. The Transfer, the header list and the pin list stay
 * on the request's stack until curl_easy_perform returns, because curl keeps pointers to them.
 * Status codes are judged separately, by require_success.
 */
#include "http/http_client.hpp"

#include "jobs/thread_job.hpp"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {
namespace {

namespace asio = boost::asio;

// call_once makes concurrent first requests from different job threads run the global
// initialisation exactly once, before any handle exists.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Handed to both callbacks through their user pointers.
struct Transfer {
  std::string body;
  std::size_t max_body_bytes = 0;
  bool too_big = false;
  const std::atomic<bool>* abort = nullptr;
};

// Returning less than size*count makes curl fail with a write error, and too_big tells
// http_request why. With 16777216 bytes allowed and 16777000 already stored, a 300-byte chunk
// fails, while a 216-byte one fits exactly.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (transfer->body.size() + n > transfer->max_body_bytes) {
    transfer->too_big = true;
    return 0;  // makes curl fail the transfer
  }
  transfer->body.append(data, n);
  return n;
}

// curl calls this periodically, even on an idle connection; returning 1 ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->abort && transfer->abort->load() ? 1 : 0;
}

// After the first entry, curl returns the same head, so the pointer is released before reset;
// otherwise reset would free the list it is taking over. On null, the old list is left intact.
bool append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// An address containing a colon is taken as IPv6 and gets brackets, e.g. api.example.org, 443 and
// 2001:db8::1 give api.example.org:443:[2001:db8::1].
std::string pin_entry(const HttpPinnedAddress& pin) {
  bool ipv6 = pin.address.find(':') != std::string::npos;
  return pin.host + ":" + std::to_string(pin.port) + ":" + (ipv6 ? "[" : "") + pin.address +
         (ipv6 ? "]" : "");
}

// Applies the client settings to a fresh handle; false when curl refuses one of them.
bool configure(CURL* curl, const HttpClientOptions& options, List& pins) {
  bool ok = true;
  // After one failure, the && skips every later setopt.
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, options.max_redirects);
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.time_limit) set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit->count()));
  // A transfer averaging under 1 byte per second for stall_limit seconds fails.
  if (options.stall_limit) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit->count()));
  }
  if (options.ca_file) set(CURLOPT_CAINFO, options.ca_file->c_str());
  for (const auto& pin : options.pinned) ok = ok && append(pins, pin_entry(pin));
  // curl stores only the pointer, which is why pins is owned by the caller.
  if (pins) set(CURLOPT_RESOLVE, pins.get());
  return ok;
}

}  // namespace

Result<HttpResponse, HttpError> http_get(const HttpClientOptions& options, const std::string& url,
                                         const std::vector<HttpHeader>& headers,
                                         const std::atomic<bool>* abort) {
  return http_request(options, HttpRequest{"GET", url, headers, {}}, abort);
}

Result<HttpResponse, HttpError> http_request(const HttpClientOptions& options,
                                             const HttpRequest& request,
                                             const std::atomic<bool>* abort) {
  init_curl_once();
  const std::string& url = request.url;
  const auto& headers = request.headers;
  Easy curl(curl_easy_init());
  if (!curl) return unexpected(HttpError{"could not create an HTTP client"});
  List pins;
  List header_list;
  for (const auto& h : headers) {
    if (!append(header_list, h.name + ": " + h.value)) {
      return unexpected(HttpError{"could not create an HTTP client"});
    }
  }
  if (!configure(curl.get(), options, pins)) {
    return unexpected(HttpError{"could not set up the HTTP client for " + url});
  }
  Transfer transfer;
  transfer.max_body_bytes = options.max_body_bytes;
  transfer.abort = abort;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // The size is set before the data so that exactly body.size() bytes go out, zero bytes included;
  // curl reads request.body in place during perform.
  if (request.method != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.data());
    // CUSTOMREQUEST only swaps the method word, so PUT or PATCH keep POST's body handling.
    if (request.method != "POST") {
      curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  // Without this, curl never calls on_progress and the abort flag would go unseen.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);

  CURLcode code = curl_easy_perform(curl.get());
  // Checked before the code, because a size refusal shows up only as a write error.
  if (transfer.too_big) {
    return unexpected(HttpError{"reply from " + url + " is larger than " +
                                std::to_string(options.max_body_bytes) + " bytes"});
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return unexpected(HttpError{"request to " + url + " was cancelled"});
  }
  if (code != CURLE_OK) {
    // An empty buffer falls back to curl's text for the code.
    std::string cause = error_text[0] ? error_text : curl_easy_strerror(code);
    return unexpected(HttpError{"request to " + url + " failed: " + cause});
  }
  HttpResponse response;
  // The status of the last reply after redirects; a 404 still counts as a success here.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

asio::awaitable<Result<HttpResponse, HttpError>> async_http_get(HttpClientOptions options,
                                                                std::string url,
                                                                std::vector<HttpHeader> headers) {
  return async_http_request(std::move(options),
                            HttpRequest{"GET", std::move(url), std::move(headers), {}});
}

asio::awaitable<Result<HttpResponse, HttpError>> async_http_request(HttpClientOptions options,
                                                                    HttpRequest request) {
  // Kept apart because request is moved into the job.
  std::string url = request.url;
  // Shared so that the slot outlives whichever of the coroutine and the thread ends last.
  auto result = std::make_shared<std::optional<Result<HttpResponse, HttpError>>>();
  // Named before the wait: GCC mishandles such temporaries inside a co_await expression.
  std::function<void(ThreadJob&)> work = [result, options = std::move(options),
                                          request = std::move(request)](ThreadJob& job) {
    // job.abort turns true when the job is let go, and on_progress then stops the transfer.
    result->emplace(http_request(options, request, &job.abort));
  };
  std::function<void()> no_hook;
  auto ran = co_await run_thread_job(std::move(work), std::move(no_hook));
  if (!ran) {
    if (ran.error().kind == ThreadJobFailure::Cancelled) {
      co_return unexpected(HttpError{"request to " + url + " was cancelled"});
    }
    co_return unexpected(HttpError{"request to " + url + " failed: " + describe(ran.error())});
  }
  // A successful wait means the work returned, so the optional is filled.
  co_return std::move(**result);
}

void let_go_http_requests(asio::execution_context& runtime) {
  let_go_thread_jobs(runtime);
}

Result<HttpResponse, HttpError> require_success(HttpResponse response, const std::string& url) {
  // The range is inclusive: 204 passes, while 199, 300 and a status of 0 fail.
  if (response.status < 200 || response.status > 299) {
    return unexpected(HttpError{url + " answered with status " + std::to_string(response.status)});
  }
  return response;
}

}  // namespace velmora
