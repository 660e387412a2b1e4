// The client of the phone's file service (AFC) over one open byte stream: the
// 40-byte packet framing, folder listings, pipelined stat batches, file
// open/seek/read/close, chunked and pipelined reads, page batches for the
// Photos database reader, and the sticky dead state that tells the device
// worker to reopen the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/clock.h"
#include "frame/error.h"
#include "frame/stream.h"

namespace lumen {

// Operations on the wire.
inline constexpr uint64_t afcOpStatus = 0x1;
inline constexpr uint64_t afcOpData = 0x2;
inline constexpr uint64_t afcOpReadDirectory = 0x3;
inline constexpr uint64_t afcOpGetFileInfo = 0xa;
inline constexpr uint64_t afcOpFileOpen = 0xd;
inline constexpr uint64_t afcOpFileHandle = 0xe;
inline constexpr uint64_t afcOpFileRead = 0xf;
inline constexpr uint64_t afcOpFileSeek = 0x11;
inline constexpr uint64_t afcOpFileClose = 0x14;

inline constexpr size_t afcHeaderSize = 40;
inline constexpr int64_t afcMiB = 1 << 20;
// The largest read chunk the tuning allows; also the largest FileRead this
// client ever sends.
inline constexpr int64_t afcMaxReadChunk = 32 * afcMiB;
// A reply may not claim more than this in all: the largest read chunk plus
// the header. A folder of a hundred thousand names is far below it, and a
// corrupt length never makes the client allocate more.
inline constexpr uint64_t afcMaxReply = afcMaxReadChunk + afcHeaderSize;

// Nanosecond times as the phone reports them; the zero value means unknown.
using afcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The attributes of one phone path.
struct afcEntry {
  std::string Name;  // the bare entry name from listings; empty from stat
  bool IsDir = false;
  bool IsLink = false;
  int64_t Size = 0;
  int64_t Nlink = 0;
  afcTime ModTime{};
  afcTime BirthTime{};

  friend bool operator==(const afcEntry&, const afcEntry&) = default;
};

// A non-zero status from the phone. The phone answered, so the connection is
// still in step and usable. Its text is `msg`; for end of file it wraps the
// fixed end-of-file error.
class afcStatusError final : public errorNode {
 public:
  afcStatusError(uint64_t op, uint64_t code, std::string msg, Error wrapped)
      : op(op), code(code), msg(std::move(msg)), wrapped(std::move(wrapped)) {}
  std::string text() const override { return msg; }
  const Error* cause() const override { return wrapped ? &wrapped : nullptr; }

  const uint64_t op;
  const uint64_t code;
  const std::string msg;
  const Error wrapped;
};

// One request of a batch.
struct afcReq {
  uint64_t op = 0;
  std::string data;
};

// One reply: its operation and its parameters and payload joined.
struct afcReply {
  uint64_t op = 0;
  std::string data;
};

// Receives each chunk of a streamed read, in file order; an error stops the
// read and is returned unchanged.
using afcChunkSink = std::function<Result<>(std::span<const uint8_t>)>;

// A second task's operation on a connection that another task is using.
const Error& errConnectionInUse();

// A file that a later streamPath will read from its start.
struct afcAheadFile {
  std::string path;
  int64_t size = 0;  // the listed size; 0 or less: unknown
};

struct afcAheadState;
struct afcAheadEntry;
struct afcAheadRequest;
enum class afcAheadKind : int;

class afcClient {
 public:
  explicit afcClient(std::shared_ptr<Stream> conn);
  ~afcClient();
  afcClient(const afcClient&) = delete;
  afcClient& operator=(const afcClient&) = delete;

  // ---- settings (set by the one user between operations) ----
  // Called after a chunk of readAt/streamFile when no read is in flight: the
  // device worker lets more urgent work run on this connection between
  // chunks. Without `wanted`, reads go one at a time so that the hook runs
  // after each chunk. With it, a second read is sent ahead as long as
  // `wanted` says no work waits for the hook; once it does, the reads in
  // flight are taken in and the hook runs.
  void setYield(std::function<void()> fn, std::function<bool()> wanted = nullptr) {
    yield_ = std::move(fn);
    yieldWanted_ = yield_ ? std::move(wanted) : nullptr;
  }
  bool hasYield() const { return static_cast<bool>(yield_); }
  // Bytes per FileRead in readAt; 0 means the process default.
  void setReadChunk(int64_t bytes) { readChunk_ = bytes; }
  int64_t readChunk() const { return readChunk_; }
  // How long one reply may take; zero means 60 s.
  void setReadTimeout(Duration d) { readTimeout_ = d; }
  Duration readTimeout() const;

  // ---- framing ----
  // One request and its reply. A non-zero status comes back as an
  // afcStatusError and leaves the client alive.
  Result<afcReply> call(uint64_t op, std::string_view params, std::string_view payload = {});
  // Reads one reply that must carry packet number `pkt`.
  Result<afcReply> recv(uint64_t pkt);
  // Kills the client for good; returns the sticky error (the first one).
  Error die(const Error& cause);
  // A request that must be answered with data.
  Result<std::string> dataOp(uint64_t op, std::string_view params);

  // ---- attributes and listings ----
  Result<afcEntry> stat(std::string_view path);
  Result<std::vector<std::string>> readDirNames(std::string_view path);
  Result<std::vector<afcEntry>> readDir(std::string_view path);
  // Attributes of dir/name, named `name`; a status error gives an entry with
  // only the name.
  Result<afcEntry> statEntry(std::string_view dir, std::string_view name);
  // Fills out[i] with the attributes of dir/names[i], named names[i];
  // `out` is resized to the names.
  Result<> statBlock(std::string_view dir, std::span<const std::string> names, std::vector<afcEntry>& out);
  // Attributes in path order; a path the phone refuses gives a zero entry.
  // `pipeline` 0 means afcPipelineSize(); 1 stats one path at a time. Each
  // write carries `pipeline` requests, and the next write goes out before
  // the replies of the previous one are read.
  Result<std::vector<afcEntry>> statMany(std::span<const std::string> paths, int pipeline = 0);
  // All paths' GetFileInfo in one write, replies read in order.
  Result<> statBatch(std::span<const std::string> paths, std::span<afcEntry> out);

  // ---- files ----
  Result<uint64_t> fileOpen(std::string_view path);
  // At most `length` bytes from the handle's position; empty at end of file.
  Result<std::string> fileRead(uint64_t handle, uint64_t length);
  // Reads at most dst.size() bytes straight into dst; 0 at end of file.
  Result<size_t> fileReadInto(uint64_t handle, std::span<uint8_t> dst);
  Result<> fileSeek(uint64_t handle, uint64_t offset);
  // FileClose; its outcome does not matter to any caller.
  void fileClose(uint64_t handle);
  // FileClose without waiting for its reply: the reply is read (and
  // dropped) before the reply of the next request, so a copy's close costs
  // no round trip of its own.
  void fileCloseLater(uint64_t handle);

  // The bytes of [offset, offset+length), shorter when the file ends first.
  // On an error `out` holds the bytes gathered before it.
  Result<> readAt(std::string_view path, uint64_t offset, uint64_t length, std::string& out);
  Result<std::string> readAt(std::string_view path, uint64_t offset, uint64_t length);

  // Reads an open file from its current position until end of file (or
  // until `limit` bytes arrived) in requests of `chunk` bytes, handing each
  // reply to `sink`. Without a yield hook two requests are kept in flight so
  // that the phone never waits for the next one; with a hook the reads go one
  // at a time and the hook runs after each chunk the sink accepted, because
  // the work it lets in uses this same connection. With `keepPartial`, when
  // the link breaks inside a reply the bytes of it that did arrive go to the
  // sink before the error is returned, so a resumable copy loses nothing.
  Result<> streamFile(uint64_t handle, int64_t chunk, const afcChunkSink& sink, uint64_t limit = UINT64_MAX,
                      bool keepPartial = false);

  // One seek-and-read pair per page (pages count from 1), all in one write.
  // Every page must come back with data: a page past the end of the file is
  // an error wrapping the end-of-file error.
  Result<std::vector<std::string>> readBatchPages(uint64_t handle, std::span<const uint32_t> pages,
                                                  uint32_t pageSize);

  // ---- files read one after another (afc_read_ahead.cpp) ----
  // Announces the files the next streamPath calls will read, in order, each
  // from its start. Their opens go out at once, their first reads as soon as
  // the file being streamed has all of its listed data asked for, within a
  // fixed memory budget; files announced before and missing now are given up
  // (their handles closed). Other operations on the connection meanwhile
  // take the replies that come before theirs and keep them for the files.
  void setReadAhead(std::span<const afcAheadFile> files);
  // Opens `path`, reads it from `offset` to its end like streamFile (what a
  // read-ahead already brought comes first) and closes it without waiting.
  // While its data arrive, the requests of the announced files go out.
  Result<> streamPath(std::string_view path, uint64_t offset, int64_t chunk, const afcChunkSink& sink,
                      bool keepPartial);
  // Requests of streamPath and the read-ahead whose replies are still to come (tests).
  size_t aheadInFlight() const;

  // Sizes the receive buffer of a network connection; local tunnels are left alone.
  void setReadBuffer(int64_t bytes);

  // The error of an operation on `path` ("opening", "reading" ...), naming
  // that path, while the client lives: then the phone answered about the
  // path (a status, or a reply of the wrong kind). A dead client's sticky
  // error concerns the connection and comes back unchanged.
  Error onPath(const Error& err, std::string_view verb, std::string_view path) const;
  // ---- accessors ----
  void close();
  Error deadErr() const;
  bool dead() const { return deadFlag_.load(std::memory_order_acquire); }
  // The read chunk in effect: readChunk when positive, else the process default.
  int64_t readBlock() const;
  uint64_t packetNum() const { return packetNum_; }
  Stream* stream() const { return conn_.get(); }

 private:
  struct header {
    uint64_t op = 0;
    uint64_t paramsLen = 0;
    uint64_t payloadLen = 0;
    uint64_t dataLen() const { return paramsLen + payloadLen; }
  };
  // Sets the read deadline for one reply and clears it when the reply is
  // done, so between operations the stream has no deadline.
  class readDeadline {
   public:
    explicit readDeadline(afcClient& c) : s_(*c.conn_) { s_.setReadDeadline(s_.clock().now() + c.readTimeout()); }
    ~readDeadline() { s_.setReadDeadline(std::nullopt); }
    readDeadline(const readDeadline&) = delete;
    readDeadline& operator=(const readDeadline&) = delete;

   private:
    Stream& s_;
  };

  Result<uint64_t> send(uint64_t op, std::string_view params, std::string_view payload);
  // send() that leaves the client alive on failure, for a caller that still
  // has replies to read before it reports the fault.
  Result<uint64_t> trySend(uint64_t op, std::string_view params, std::string_view payload);
  Result<> sendFrames(std::string_view frames, const std::function<std::string()>& what);
  // One write of GetFileInfo frames, and reading their replies in order.
  Result<std::vector<uint64_t>> sendStatRun(std::span<const std::string> paths);
  Result<> recvStatRun(std::span<const std::string> paths, std::span<const uint64_t> nums, std::span<afcEntry> out);
  // The header of reply `pkt`, after the replies of requests sent without
  // waiting (fileCloseLater) that come before it were read and dropped.
  Result<header> recvHeader(uint64_t pkt);
  Result<header> readHeader(uint64_t pkt);
  Result<> dropUnawaited(uint64_t pkt);
  Result<> recvBody(const header& h, uint8_t* dst);
  // Reads a reply's data into reply_.
  Result<uint64_t> recvInto(uint64_t pkt);
  // call() without copying the reply data out of reply_.
  Result<uint64_t> callInto(uint64_t op, std::string_view params);
  // Exactly n bytes; with `arrived`, each byte that came in is counted there
  // (also when the read then fails).
  Result<> readExact(uint8_t* dst, size_t n, size_t* arrived = nullptr);
  // One FileRead reply into dst; `arrived` counts the data bytes that came
  // in, also when the reply broke off part-way.
  Result<size_t> recvReadReply(uint64_t pkt, std::span<uint8_t> dst, size_t& arrived);
  void appendFrame(std::string& out, uint64_t op, std::string_view params, uint64_t pkt, size_t payloadLen = 0);

  // The read-ahead (afc_read_ahead.cpp).
  Result<> sendAhead(afcAheadKind what, const std::shared_ptr<afcAheadEntry>& f, uint64_t ask, uint64_t counted);
  // Reads the reply of `req` (already taken from the requests in flight)
  // into its file's state.
  Result<> takeAheadReply(const afcAheadRequest& req);
  Result<> issueAhead(const std::shared_ptr<afcAheadEntry>& cur, uint64_t chunk, bool stopReads);
  void abandonAhead(const std::shared_ptr<afcAheadEntry>& e);
  void closeAheadWhenIdle(afcAheadEntry& e);

  // The connection has one user at a time: every operation claims it for the
  // calling thread until it returns (nested calls of that thread pass), and
  // another thread's operation meanwhile fails with errConnectionInUse
  // instead of interleaving its frames with the user's.
  class userClaim {
   public:
    userClaim(afcClient* c, bool outer) : c_(c), outer_(outer) {}
    userClaim(userClaim&& o) noexcept : c_(std::exchange(o.c_, nullptr)), outer_(o.outer_) {}
    userClaim(const userClaim&) = delete;
    userClaim& operator=(const userClaim&) = delete;
    userClaim& operator=(userClaim&&) = delete;
    ~userClaim() {
      if (c_ && outer_) c_->user_.store(std::thread::id{}, std::memory_order_release);
    }

   private:
    afcClient* c_;
    bool outer_;
  };
  Result<userClaim> claimUser();
  std::atomic<std::thread::id> user_{};

  std::shared_ptr<Stream> conn_;
  uint64_t packetNum_ = 0;
  // Requests whose replies nobody waits for, oldest first.
  std::deque<uint64_t> unawaited_;
  std::function<void()> yield_;
  std::function<bool()> yieldWanted_;
  int64_t readChunk_ = 0;
  Duration readTimeout_{0};

  mutable std::mutex deadMu_;  // guards dead_: deadErr() may be asked from another task
  Error dead_;
  std::atomic<bool> deadFlag_{false};

  // Bytes received but not yet consumed; small replies and headers come from
  // here so a pipelined batch costs a few reads instead of two per reply.
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rpos_ = 0, rlen_ = 0;
  std::string sendBuf_;  // reused request buffer
  std::string reply_;    // reused reply data
  std::unique_ptr<afcAheadState> ahead_;
  // Set when a request of streamPath or the read-ahead could not go out:
  // nothing more is sent, the replies on their way are still read.
  Error sendBroken_;
};

// ---- free functions ----

// The status error for `code` of operation `op` (code 0 gives no error).
Error afcError(uint64_t code, uint64_t op);
afcEntry parseFileInfo(std::string_view data);
std::vector<std::string> splitNulStrings(std::string_view data);
Result<int64_t> parseInt64(std::string_view text);
// One GetFileInfo frame per path, numbered last+1, last+2, ...; all frames
// concatenated, and their packet numbers.
std::pair<std::string, std::vector<uint64_t>> buildStatRequests(std::span<const std::string> paths,
                                                                 uint64_t lastPacket);
// dir and name joined with "/" and cleaned ("//", "." removed, ".." resolved).
std::string afcJoinPath(std::string_view dir, std::string_view name);
// The descriptor of the TCP connection under the stream (itself, or the
// socket a TLS layer runs on), or -1 for a local socket.
int underlyingTCPConn(Stream& s);

// ---- process-wide tuning ----

// Reads LUMENBOX_AFC_READ_CHUNK and LUMENBOX_AFC_RCVBUF once and logs what
// it took; called at start-up after the debug log opened (later calls do
// nothing; the getters below call it if nobody did).
void initAFCTuning();
int64_t afcDefaultReadChunk();  // bytes
int64_t afcRecvBufferBytes();   // 0: leave the system's size
// GetFileInfo requests per write, read once per process from LUMENBOX_AFC_PIPELINE.
int afcPipelineSize();

// The parsers behind the tuning (nullopt: invalid, keep the default).
std::optional<int64_t> parseAFCReadChunkMB(std::string_view raw);
std::optional<int64_t> parseAFCRecvBufKB(std::string_view raw);
std::optional<int> parseAFCPipeline(std::string_view raw);

}  // namespace lumen
