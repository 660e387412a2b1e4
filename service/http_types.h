// The request and response types of the local HTTP layer. One handler shape
// serves HTTP/1.1, HTTP/2 and the window's in-process URL scheme: a handler
// reads a `Request` and answers through a `ResponseWriter`, which may stream
// (flush) when the transport allows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"

namespace lumen {

// Header fields in arrival order; names compare without regard to case.
class headerMap {
 public:
  // The first value of `name`, or "".
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A header value made safe for the wire: CR, LF and NUL become blanks, so a
// value built from outside data (a phone's name, a file id) can never end
// the header early or add a header of its own.
std::string headerSafe(std::string_view value);

// Case-insensitive ASCII comparison of header names and tokens.
bool equalFold(std::string_view a, std::string_view b);

// The body limit of a route that reads one, unless its route says otherwise.
inline constexpr size_t kDefaultBodyLimit = 4u << 20;

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // the path, percent-decoded
  std::string rawQuery;  // the query as sent, without "?"
  headerMap headers;
  std::string host;  // the Host header (":authority" over HTTP/2)
  std::string remoteAddr;
  int protoMajor = 1;
  int protoMinor = 1;

  // The body, read up to the route's limit before the handler runs.
  std::string body;
  bool hasBody = false;       // the request announced a body (length or chunked)
  bool bodyTooLarge = false;  // it was longer than the route's limit (not kept)
  Error bodyErr;              // the body could not be read whole

  // Ends when the client leaves, the server closes or the route's time limit passes.
  Context ctx = Context::background();

  std::string header(std::string_view name) const { return headers.get(name); }
  // The first decoded value of a query parameter, or "".
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  // Every decoded value of a query parameter, in order.
  std::vector<std::string> queryAll(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields of the answer; changes after the status is sent are ignored.
  virtual headerMap& header() = 0;
  // Sends the status line (only the first call counts).
  virtual void writeHeader(int status) = 0;
  // Body bytes; sends status 200 first when no status was sent.
  virtual Result<> write(std::string_view data) = 0;
  // Pushes everything written so far to the client. Only writers whose
  // canFlush() is true stream piecewise.
  virtual Result<> flush() { return ok(); }
  virtual bool canFlush() const { return false; }
  // Makes later writes also give up when `ctx` ends: a child of the
  // request's context that the handler cancels on its own (a stream the
  // client or the session can stop). A write then waiting on a client that
  // has stopped reading ends soon after and the answer is cut short (an
  // HTTP/1.1 connection closes). Wrappers pass it to the writer they wrap.
  virtual void limitWrites(const Context& ctx) {
    if (ResponseWriter* inner = unwrap()) inner->limitWrites(ctx);
  }
  // The writer this one wraps, so that abilities of the real connection
  // reach through wrappers such as the request log's.
  virtual ResponseWriter* unwrap() { return nullptr; }
};

// The first writer in the wrap chain that can flush, or nullptr.
ResponseWriter* flusherOf(ResponseWriter& w);

// A plain-text error answer: the text and a newline, with the no-sniff header.
void httpError(ResponseWriter& w, std::string_view text, int status);

// The reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

// The Content-Type a body without one gets, from its first bytes (the
// common signatures of pictures, video, HTML and XML; else text or binary).
std::string detectContentType(std::string_view head);

// Whether an answer with this status (to this method) carries no body.
bool bodylessStatus(int status);

}  // namespace lumen
