// Header fields, query access and the small shared answers of the HTTP layer.
#include "service/http_types.h"

#include <boost/url/parse_query.hpp>

namespace lumen {

// Implements the header list, the query lookups and the small answers that handlers share. Header
// names are compared through equalFold in a linear scan, and values pass through headerSafe on
// their way in, since set is built on add. The query methods share eachParam, which parses the raw
// query again on each call and stops when its callback returns true.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string headerMap::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool headerMap::has(std::string_view name) const {
  for (const auto& kv : items_) {
    if (equalFold(kv.first, name)) return true;
  }
  return false;
}

void headerMap::set(std::string_view name, std::string_view value) {
  // Removing and then adding puts a replaced field at the end of the list, not in its old place.
  del(name);
  add(name, value);
}

void headerMap::add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), headerSafe(value));
}

void headerMap::del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return equalFold(kv.first, name); });
}

std::string headerSafe(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Each bad character becomes one blank, so the length stays the same: "a\r\nb" turns into "a",
    // two blanks and "b".
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

namespace {

// Calls fn(key, value) for each parameter, decoded with "+" as a blank (as
// form-encoded queries mean it). A query that does not parse has none.
template <typename Fn>
void eachParam(const std::string& raw, Fn&& fn) {
  auto parsed = boost::urls::parse_query(raw);
  if (!parsed) return;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  for (auto p : *parsed) {
    // A key without "=" is passed with an empty value, so "a&b=1" yields a with "" and b with "1".
    if (fn(p.key.decode(opt), p.has_value ? p.value.decode(opt) : std::string())) return;
  }
}

}  // namespace

// A missing parameter and an empty one both give ""; hasQuery tells them apart.
std::string Request::query(std::string_view name) const {
  std::string out;
  eachParam(rawQuery, [&](const std::string& k, std::string v) {
    if (k != name) return false;
    out = std::move(v);
    return true;
  });
  return out;
}

bool Request::hasQuery(std::string_view name) const {
  bool found = false;
  // The assignment is meant: its value is also the callback's answer, so the walk stops at the
  // first match.
  eachParam(rawQuery, [&](const std::string& k, const std::string&) { return found = (k == name); });
  return found;
}

std::vector<std::string> Request::queryAll(std::string_view name) const {
  std::vector<std::string> out;
  eachParam(rawQuery, [&](const std::string& k, std::string v) {
    if (k == name) out.push_back(std::move(v));
    return false;
  });
  return out;
}

ResponseWriter* flusherOf(ResponseWriter& w) {
  // The walk starts at the outermost writer, so a wrapper that can flush is chosen before the one
  // it wraps.
  for (ResponseWriter* cur = &w; cur; cur = cur->unwrap()) {
    if (cur->canFlush()) return cur;
  }
  return nullptr;
}

void httpError(ResponseWriter& w, std::string_view text, int status) {
  // A length the handler set for its own body would not fit the error text. The header edits must
  // come before writeHeader, since later ones are ignored.
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body += '\n';
  // The client may be gone already; nothing more can be said to it.
  (void)w.write(body);
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // An unlisted code still gets a non-empty phrase.
    default: return "Status";
  }
}

// Only the status is judged, so a caller must handle the missing body of a HEAD answer itself.
bool bodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace lumen
