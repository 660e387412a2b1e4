// Host and token checks, the request log, JSON in and out, the error reply,
// the notice at "/" and the video-HTTP diagnostic.
#include "service/api_frame.h"

#include <openssl/crypto.h>

#include <chrono>
#include <mutex>

#include <boost/url/parse_query.hpp>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/number_json.h"
#include "service/event_bus.h"
#include "service/server.h"

#include <nlohmann/json.hpp>

namespace lumen {

// Guards requests by host and token, logs them without the token, reads JSON bodies and writes
// JSON replies. authorize passes the Host value through hostWithoutPort and localHost, then checks
// the token, and calls the handler only when both hold. withRequestLog hands the handler a
// loggedResponseWriter, so the status is known once the handler returns. Handlers decode with
// decodeJSON and then read fields through the json readers, which share field and wrongType. The
// diagnostic line is shared between requests and guarded by diagMu.
std::string hostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // An unclosed bracket comes back whole, so it can never equal a local name.
    if (close == std::string_view::npos) return std::string(host);
    std::string_view rest = host.substr(close + 1);
    // After the bracket only a port may follow: "[::1]:80" gives "::1", while "[::1]x" stays whole
    // and localHost refuses it.
    if (!rest.empty() && rest.front() != ':') return std::string(host);
    return std::string(host.substr(1, close - 1));
  }
  size_t colon = host.find(':');
  // Exactly one colon marks a port. "localhost:80" is cut to "localhost", but a bare "::1" has a
  // second colon and is kept whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

bool localHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

bool tokenMatches(std::string_view presented, std::string_view token) {
  // An empty session token matches nothing, or a request with an empty token would pass. Equal
  // sizes also keep the comparison below inside both buffers.
  if (token.empty() || presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

std::string stripToken(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  auto parsed = boost::urls::parse_query(target.substr(q + 1));
  if (!parsed) return out;  // an unreadable query could hide the token: drop it whole
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  std::string kept;
  for (auto p : *parsed) {
    // Keys are compared decoded, so "%74=x" is dropped like "t=x", while what is kept is copied
    // still encoded. "/a?b=1&t=x&c=2" becomes "/a?b=1&c=2", and "/a?t=x" becomes "/a" without the
    // question mark.
    if (p.key.decode(opt) == "t") continue;
    if (!kept.empty()) kept += '&';
    kept += std::string_view(p.key);
    if (p.has_value) {
      kept += '=';
      kept += std::string_view(p.value);
    }
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

void authorize(const Server& s, Request& req, ResponseWriter& w, const httpHandler& next) {
  std::string host = hostWithoutPort(req.host);
  if (!localHost(host)) {
    Debugf("reject: host is not local ({})", quote(req.host));
    if (isVideoStreamPath(req.path)) videoHTTPDiagf("被 auth 拒绝：host 非本机 ({})", quote(req.host));
    httpError(w, "forbidden host", 403);
    return;
  }
  // Either place is enough: the check fails only when both the query and the header differ from
  // the token.
  if (!tokenMatches(req.query("t"), s.token) && !tokenMatches(req.header("X-Auth-Token"), s.token)) {
    Debugf("reject: token mismatch ({} {})", req.method, quote(req.path).substr(1, quote(req.path).size() - 2));
    if (isVideoStreamPath(req.path)) videoHTTPDiagf("被 auth 拒绝：token 不对（401）");
    httpError(w, "unauthorized", 401);
    return;
  }
  next(req, w);
}

void loggedResponseWriter::writeHeader(int status) {
  // The first status is the one logged; later calls still reach the inner writer. A write before
  // any writeHeader also sets the flag, so the logged status then stays 200.
  if (!written_) {
    status_ = status;
    written_ = true;
  }
  inner_.writeHeader(status);
}

Result<> loggedResponseWriter::write(std::string_view data) {
  written_ = true;
  return inner_.write(data);
}

Result<> loggedResponseWriter::flush() {
  // An inner writer that offers no flusher counts as success with nothing done.
  if (ResponseWriter* f = flusherOf(inner_)) return f->flush();
  return ok();
}

void withRequestLog(Request& req, ResponseWriter& w, const httpHandler& next) {
  // Static paths skip both log lines and the wrapper.
  if (req.path.starts_with("/static/")) {
    next(req, w);
    return;
  }
  // The target as sent (it cannot hold a raw line break), less the token.
  std::string shown = stripToken(req.target);
  std::string pathShown = shown.substr(0, shown.find('?'));
  auto start = std::chrono::steady_clock::now();
  Debugf("HTTP → {} {}", req.method, shown);
  loggedResponseWriter lw(w);
  next(req, lw);
  Debugf("HTTP ← {} {} {} ({})", req.method, pathShown, lw.status(),
         formatDuration(std::chrono::steady_clock::now() - start));
}

namespace {

Error badRequest(Error cause) { return withCode("bad_request", cause); }

// The deepest nesting of arrays and objects, strings skipped; stops counting
// once past the limit.
int nestingDepth(std::string_view text) {
  // Brackets inside strings do not count, and an escaped quote does not end a string: [{"a":"]["}]
  // has depth 2.
  int depth = 0, most = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
      // With a limit of 128 this returns 129 at the 129th open level, which is all the caller's
      // comparison needs.
      if (most > kMaxJSONDepth) return most;
    } else if (c == ']' || c == '}') depth--;
  }
  return most;
}

}  // namespace

// Fails in order on a missing, oversized, unreadable, blank, too deeply nested, malformed or
// wrongly typed body. `out` is assigned only on success. A JSON null is accepted, and the field
// readers then give their defaults.
Error decodeJSON(const Request& req, nlohmann::json& out) {
  if (!req.hasBody) return badRequest(newError("empty request body"));
  auto parseErr = [](std::string why) { return badRequest(newError("cannot parse the request body: " + why)); };
  if (req.bodyTooLarge) return parseErr("http: request body too large");
  if (req.bodyErr) return parseErr(req.bodyErr.text());
  if (trimSpace(req.body).empty()) return parseErr("EOF");
  // Has to come before the parse, so that the parser never builds a tree deeper than the limit.
  if (nestingDepth(req.body) > kMaxJSONDepth) return parseErr("the JSON nests too deeply");
  // The last argument turns exceptions off; malformed text yields a discarded value instead.
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return parseErr("invalid JSON");
  if (!j.is_object() && !j.is_null()) return parseErr(fmt::format("cannot unmarshal {} into an object", j.type_name()));
  out = std::move(j);
  return Error();
}

namespace {

// Gives nullptr alike for a non-object, an absent key and a null value, which is how the readers
// below reach their defaults. The pointer leads into `obj` and must not outlive it.
const nlohmann::json* field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error wrongType(const char* key, const char* want) {
  return badRequest(newError(fmt::format("cannot parse the request body: field {} must be {}", key, want)));
}

}  // namespace

Result<std::string> jsonString(const nlohmann::json& obj, const char* key) {
  const auto* f = field(obj, key);
  if (!f) return std::string();
  if (!f->is_string()) return fail(wrongType(key, "a string"));
  return f->get<std::string>();
}

Result<bool> jsonBool(const nlohmann::json& obj, const char* key) {
  const auto* f = field(obj, key);
  if (!f) return false;
  if (!f->is_boolean()) return fail(wrongType(key, "true or false"));
  return f->get<bool>();
}

Result<int64_t> jsonInt(const nlohmann::json& obj, const char* key) {
  const auto* f = field(obj, key);
  if (!f) return int64_t(0);
  // A number written as 2.0 is stored as floating point and is refused. An integer that
  // jsonInteger cannot deliver as int64_t falls through to the same error.
  if (f->is_number_integer()) {
    if (auto n = jsonInteger<int64_t>(*f, key)) return *n;
  }
  return fail(wrongType(key, "an integer"));
}

Result<std::vector<std::string>> jsonStrings(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  const auto* f = field(obj, key);
  if (!f) return out;
  if (!f->is_array()) return fail(wrongType(key, "a list of strings"));
  for (const auto& v : *f) {
    // One item of another type fails the whole field; no partial list is returned.
    if (!v.is_string()) return fail(wrongType(key, "a list of strings"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  std::string body = encodeJSON(value);
  body += '\n';
  (void)w.write(body);  // a client that left cannot be told anything more
}

void writeError(ResponseWriter& w, int status, const Error& err) {
  auto c = classifyError(err);
  writeErrorPayload(w, status, err, c.code, c.args);
}

// Empty code and args are left out, so the smallest reply holds just "error". writeError fills
// both from classifyError, while other callers may pass a message and a code taken from different
// errors.
void writeErrorPayload(ResponseWriter& w, int status, const Error& err, const std::string& code, const codeArgs& args) {
  nlohmann::ordered_json j;
  j["error"] = err.text();
  if (!code.empty()) j["code"] = code;
  if (!args.empty()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::object();
    for (const auto& [k, v] : args) a[k] = v;
    j["args"] = std::move(a);
  }
  writeJSON(w, status, j);
}

bool isVideoStreamPath(std::string_view path) { return path == "/api/original" || path == "/api/video-remux"; }

namespace {
// Guards diagLine for both setter and getter; the getter returns a copy made under the lock, so no
// reference escapes it.
std::mutex diagMu;
std::string& diagLine() {
  static std::string line;
  return line;
}
}  // namespace

void setVideoHTTPDiag(std::string line) {
  std::lock_guard l(diagMu);
  diagLine() = std::move(line);
}

std::string latestVideoHTTPDiag() {
  std::lock_guard l(diagMu);
  return diagLine();
}

void registerFrameRoutes(httpRouter& r, Server&) {
  // These options go to the notice alone; the ui-settled route below is registered with the
  // defaults.
  routeOptions open;
  open.open = true;
  r.handle(
      "GET", "/",
      [](Request& req, ResponseWriter& w) {
        if (req.path != "/") return httpError(w, "404 page not found", 404);
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(200);
        (void)w.write(
            "LumenBox 的界面在桌面窗口里；这个地址只提供 /api/ 接口。\n"
            "The LumenBox UI is the desktop window; this address serves /api/ only.\n");
      },
      open);
  r.handle("POST", "/api/ui-settled", [](Request&, ResponseWriter& w) { w.writeHeader(204); });
}

}  // namespace lumen
