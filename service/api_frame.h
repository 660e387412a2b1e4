// The frame every API route shares: the host and token check, the request
// log (which never carries the token), JSON bodies read within their limits,
// JSON answers and the one error-reply shape, and the latest video-HTTP
// diagnostic that the viewer reads to tell why a video did not load.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "frame/errcode.h"
#include "frame/error.h"
#include "service/http_router.h"
#include "service/http_types.h"

namespace lumen {

class Server;

// The host part of a Host value, its port removed ("[::1]:80" → "::1").
std::string hostWithoutPort(std::string_view host);
// Exactly "127.0.0.1", "localhost" or "::1".
bool localHost(std::string_view host);
// Compares a presented token with the session's without an early exit.
bool tokenMatches(std::string_view presented, std::string_view token);
// The request target with every `t` parameter removed, for logs and kept URIs.
std::string stripToken(std::string_view target);

// The host and token check in front of a route (403 "forbidden host",
// 401 "unauthorized").
void authorize(const Server& s, Request& req, ResponseWriter& w, const httpHandler& next);
// The debug-log lines around one request.
void withRequestLog(Request& req, ResponseWriter& w, const httpHandler& next);

// Records what the response writer was asked to send, for the request log.
class loggedResponseWriter final : public ResponseWriter {
 public:
  explicit loggedResponseWriter(ResponseWriter& inner) : inner_(inner) {}
  headerMap& header() override { return inner_.header(); }
  void writeHeader(int status) override;
  Result<> write(std::string_view data) override;
  Result<> flush() override;
  bool canFlush() const override { return false; }
  ResponseWriter* unwrap() override { return &inner_; }
  int status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 200;
  bool written_ = false;
};

// The body as one JSON value into `out` (at most the route's body limit).
// Errors are coded bad_request. The nesting depth is bounded too.
Error decodeJSON(const Request& req, nlohmann::json& out);
inline constexpr int kMaxJSONDepth = 128;

// Checked reads of an object's fields: an absent or null field gives the
// default, a field of another type an error coded bad_request.
Result<std::string> jsonString(const nlohmann::json& obj, const char* key);
Result<bool> jsonBool(const nlohmann::json& obj, const char* key);
Result<int64_t> jsonInt(const nlohmann::json& obj, const char* key);
Result<std::vector<std::string>> jsonStrings(const nlohmann::json& obj, const char* key);

void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value);
void writeError(ResponseWriter& w, int status, const Error& err);
void writeErrorPayload(ResponseWriter& w, int status, const Error& err, const std::string& code, const codeArgs& args);

// The path is exactly "/api/original" or "/api/video-remux".
bool isVideoStreamPath(std::string_view path);
// Keeps one line as the latest video-HTTP diagnostic (never logged).
void setVideoHTTPDiag(std::string line);
std::string latestVideoHTTPDiag();
template <typename... Args>
void videoHTTPDiagf(fmt::format_string<Args...> f, Args&&... args) {
  setVideoHTTPDiag(fmt::format(f, std::forward<Args>(args)...));
}

// The frame's own routes: the notice at "/" and POST /api/ui-settled.
void registerFrameRoutes(httpRouter& r, Server& s);

}  // namespace lumen
