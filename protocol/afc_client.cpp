// AFC framing: building request frames, reading replies through a small
// receive buffer, the per-reply deadline, and the sticky dead state. Every
// transport or framing fault goes through die(), so a broken connection always
// reports the same session-down error.
#include <algorithm>
#include <cstring>

#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "protocol/afc.h"
#include "protocol/afc_read_ahead.h"

namespace lumen {
namespace {

constexpr std::string_view kMagic = "CFA6LPAA";
constexpr Duration kWriteTimeout = std::chrono::seconds(60);
constexpr Duration kDefaultReadTimeout = std::chrono::seconds(60);
// Large enough for a whole pipelined stat batch in one read; payloads larger
// than half of it skip the buffer and land in the caller's memory.
constexpr size_t kRecvBufSize = 64 * 1024;

uint64_t statusCode(std::string_view data) {
  if (data.size() < 8) return 0;  // no code: a status without error
  ByteReader r(data);
  return r.u64le();
}

}  // namespace

afcClient::afcClient(std::shared_ptr<Stream> conn)
    : conn_(std::move(conn)), rbuf_(new uint8_t[kRecvBufSize]) {}

afcClient::~afcClient() = default;

Duration afcClient::readTimeout() const {
  return readTimeout_ > Duration::zero() ? readTimeout_ : kDefaultReadTimeout;
}

int64_t afcClient::readBlock() const {
  int64_t c = readChunk_ > 0 ? readChunk_ : afcDefaultReadChunk();
  // A reply may not exceed afcMaxReply, so no request asks for more.
  return std::min(c, afcMaxReadChunk);
}

Error afcClient::deadErr() const {
  std::lock_guard lk(deadMu_);
  return dead_;
}

const Error& errConnectionInUse() {
  static const Error e = fixedError("the AFC connection is in use by another task");
  return e;
}

Result<afcClient::userClaim> afcClient::claimUser() {
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id none{};
  if (user_.compare_exchange_strong(none, me, std::memory_order_acq_rel)) return userClaim(this, true);
  if (none == me) return userClaim(this, false);
  return fail(errConnectionInUse());
}

Error afcClient::die(const Error& cause) {
  {
    std::lock_guard lk(deadMu_);
    if (dead_) return dead_;
    // Identified as the session-down error; the cause survives only as text.
    dead_ = wrapText(errSessionDown(), errSessionDown().text() + ": " + cause.text());
    deadFlag_.store(true, std::memory_order_release);
  }
  if (conn_) conn_->close();
  return deadErr();
}

void afcClient::close() {
  if (conn_) conn_->close();
}

void afcClient::appendFrame(std::string& out, uint64_t op, std::string_view params, uint64_t pkt,
                            size_t payloadLen) {
  const uint64_t thisLen = afcHeaderSize + params.size();
  out.append(kMagic);
  putU64le(out, thisLen + payloadLen);
  putU64le(out, thisLen);
  putU64le(out, pkt);
  putU64le(out, op);
  out.append(params);
}

Result<uint64_t> afcClient::send(uint64_t op, std::string_view params, std::string_view payload) {
  auto pkt = trySend(op, params, payload);
  if (!pkt) return fail(die(pkt.error()));
  return pkt;
}

Result<uint64_t> afcClient::trySend(uint64_t op, std::string_view params, std::string_view payload) {
  // An earlier request went out in part at most: nothing can follow it.
  if (sendBroken_) return fail(sendBroken_);
  const uint64_t pkt = ++packetNum_;
  sendBuf_.clear();
  appendFrame(sendBuf_, op, params, pkt, payload.size());
  conn_->setWriteDeadline(conn_->clock().now() + kWriteTimeout);
  auto w = conn_->writeAll(sendBuf_);
  if (w && !payload.empty()) {
    w = conn_->writeAll(payload);
    if (!w) {
      conn_->setWriteDeadline(std::nullopt);
      return fail(errorf("sending the AFC payload failed: {}", w.error()));
    }
  }
  conn_->setWriteDeadline(std::nullopt);
  if (!w) return fail(errorf("sending an AFC request (op {:#x}) failed: {}", op, w.error()));
  return pkt;
}

Result<> afcClient::sendFrames(std::string_view frames, const std::function<std::string()>& what) {
  if (sendBroken_) return fail(die(sendBroken_));
  conn_->setWriteDeadline(conn_->clock().now() + kWriteTimeout);
  auto w = conn_->writeAll(frames);
  conn_->setWriteDeadline(std::nullopt);
  if (!w) return fail(die(errorf("{} failed: {}", what(), w.error())));
  return ok();
}

Result<> afcClient::readExact(uint8_t* dst, size_t n, size_t* arrived) {
  const size_t want = n;
  const size_t have = rlen_ - rpos_;
  const size_t take = std::min(have, n);
  if (take > 0) {
    std::memcpy(dst, rbuf_.get() + rpos_, take);
    rpos_ += take;
    dst += take;
    n -= take;
    if (arrived) *arrived += take;
  }
  if (n == 0) return ok();
  rpos_ = rlen_ = 0;
  if (n >= kRecvBufSize / 2 && arrived) {
    // Straight into the caller's memory, counting as it comes, so a reply
    // that breaks off still tells how much of it arrived.
    while (n > 0) {
      auto got = conn_->readSome(std::span<uint8_t>(dst, n));
      if (!got) return fail(is(got.error(), errEOF()) && n != want ? errUnexpectedEOF() : got.error());
      if (*got == 0) return fail(n == want ? errEOF() : errUnexpectedEOF());
      dst += *got;
      n -= *got;
      *arrived += *got;
    }
    return ok();
  }
  if (n >= kRecvBufSize / 2) {
    // A large payload goes straight into the caller's memory.
    auto r = conn_->readFull(std::span<uint8_t>(dst, n));
    if (!r && is(r.error(), errEOF()) && n != want) return fail(errUnexpectedEOF());
    return r;
  }
  while (n > 0) {
    auto got = conn_->readSome(std::span<uint8_t>(rbuf_.get(), kRecvBufSize));
    if (!got) return fail(got.error());
    if (*got == 0) return fail(n == want ? errEOF() : errUnexpectedEOF());
    rlen_ = *got;
    const size_t t = std::min(rlen_, n);
    std::memcpy(dst, rbuf_.get(), t);
    rpos_ = t;
    dst += t;
    n -= t;
    if (arrived) *arrived += t;
  }
  return ok();
}

Result<afcClient::header> afcClient::recvHeader(uint64_t pkt) {
  // Replies come in request order: those of earlier requests sent without
  // waiting, or for files read ahead, are taken first.
  for (;;) {
    const uint64_t drop = unawaited_.empty() ? UINT64_MAX : unawaited_.front();
    const uint64_t ahead = ahead_ && !ahead_->inflight.empty() ? ahead_->inflight.front().pkt : UINT64_MAX;
    if (std::min(drop, ahead) >= pkt) break;
    if (drop < ahead) {
      unawaited_.pop_front();
      TRY(dropUnawaited(drop));
    } else {
      const afcAheadRequest req = ahead_->inflight.front();
      ahead_->inflight.pop_front();
      TRY(takeAheadReply(req));
    }
  }
  return readHeader(pkt);
}

Result<> afcClient::dropUnawaited(uint64_t pkt) {
  header h = TRY(readHeader(pkt));
  // Bounded by afcMaxReply in readHeader; a close's reply is a bare status.
  std::string body(h.dataLen(), '\0');
  TRY(recvBody(h, reinterpret_cast<uint8_t*>(body.data())));
  if (h.op == afcOpStatus) {
    // The phone refused the request; it keeps the handle until the connection
    // ends, which costs nothing a copy depends on.
    if (uint64_t code = statusCode(body); code != 0) Debugf("AFC: a request sent without waiting: {}", afcError(code, afcOpFileClose));
  }
  return ok();
}

Result<afcClient::header> afcClient::readHeader(uint64_t pkt) {
  uint8_t raw[afcHeaderSize];
  if (auto r = readExact(raw, sizeof raw); !r) {
    if (is(r.error(), errTimeout())) {
      return fail(die(errorf(
          "the device did not answer AFC within {}: the phone may be locked, or the AFC session was dropped "
          "(unlock and retry)",
          formatDuration(readTimeout()))));
    }
    return fail(die(errorf("reading the AFC response header failed: {}", r.error())));
  }
  ByteReader br(std::span<const uint8_t>(raw, sizeof raw));
  const std::string_view magic = br.text(8);
  const uint64_t entire = br.u64le();
  const uint64_t thisLen = br.u64le();
  const uint64_t gotPkt = br.u64le();
  const uint64_t op = br.u64le();
  if (magic != kMagic) return fail(die(errorf("unexpected AFC response magic: {}", quote(magic))));
  if (gotPkt != pkt) {
    return fail(die(errorf("AFC reply op mismatch (want {}, got {}): this connection is out of sync", pkt, gotPkt)));
  }
  if (thisLen < afcHeaderSize || thisLen > entire) {
    return fail(die(errorf("unexpected AFC response length: entire={} this={}", entire, thisLen)));
  }
  // Bounded before anything is allocated for it.
  if (entire > afcMaxReply) {
    return fail(die(errorf("unexpected AFC response length: entire={} this={} (at most {} bytes allowed)", entire,
                           thisLen, afcMaxReply)));
  }
  return header{op, thisLen - afcHeaderSize, entire - thisLen};
}

Result<> afcClient::recvBody(const header& h, uint8_t* dst) {
  if (auto r = readExact(dst, h.paramsLen); !r) {
    return fail(die(errorf("reading the AFC response body failed: {}", r.error())));
  }
  if (auto r = readExact(dst + h.paramsLen, h.payloadLen); !r) {
    return fail(die(errorf("reading the AFC response trailer failed: {}", r.error())));
  }
  return ok();
}

Result<uint64_t> afcClient::recvInto(uint64_t pkt) {
  readDeadline dl(*this);
  header h = TRY(recvHeader(pkt));
  reply_.resize(h.dataLen());
  TRY(recvBody(h, reinterpret_cast<uint8_t*>(reply_.data())));
  return h.op;
}

Result<afcReply> afcClient::recv(uint64_t pkt) {
  auto user = TRY(claimUser());
  if (dead()) return fail(deadErr());
  uint64_t op = TRY(recvInto(pkt));
  return afcReply{op, reply_};
}

Result<uint64_t> afcClient::callInto(uint64_t op, std::string_view params) {
  if (dead()) return fail(deadErr());
  const uint64_t pkt = TRY(send(op, params, {}));
  const uint64_t replyOp = TRY(recvInto(pkt));
  if (replyOp == afcOpStatus) {
    if (uint64_t code = statusCode(reply_); code != 0) return fail(afcError(code, op));
  }
  return replyOp;
}

Result<afcReply> afcClient::call(uint64_t op, std::string_view params, std::string_view payload) {
  auto user = TRY(claimUser());
  if (dead()) return fail(deadErr());
  const uint64_t pkt = TRY(send(op, params, payload));
  const uint64_t replyOp = TRY(recvInto(pkt));
  if (replyOp == afcOpStatus) {
    if (uint64_t code = statusCode(reply_); code != 0) return fail(afcError(code, op));
  }
  return afcReply{replyOp, reply_};
}

Result<std::string> afcClient::dataOp(uint64_t op, std::string_view params) {
  auto user = TRY(claimUser());
  const uint64_t replyOp = TRY(callInto(op, params));
  if (replyOp != afcOpData) {
    // The stream is still in step, so the client stays alive.
    return fail(withCode("session_down", errorf("AFC op {:#x} expected a data packet, got {:#x}", op, replyOp)));
  }
  return reply_;
}

Result<size_t> afcClient::recvReadReply(uint64_t pkt, std::span<uint8_t> dst, size_t& arrived) {
  arrived = 0;
  readDeadline dl(*this);
  header h = TRY(recvHeader(pkt));
  if (h.op == afcOpData) {
    // The phone never answers more than was asked; reading into the
    // caller's buffer relies on it.
    if (h.dataLen() > dst.size()) {
      return fail(die(errorf("AFC read returned {} bytes for a {}-byte request", h.dataLen(), dst.size())));
    }
    // Counted as it arrives, so that when the link drops inside a large
    // reply the caller still has the bytes that did come: a copy resumes
    // after them instead of losing the whole chunk.
    if (auto r = readExact(dst.data(), h.paramsLen, &arrived); !r) {
      return fail(die(errorf("reading the AFC response body failed: {}", r.error())));
    }
    if (auto r = readExact(dst.data() + h.paramsLen, h.payloadLen, &arrived); !r) {
      return fail(die(errorf("reading the AFC response trailer failed: {}", r.error())));
    }
    return static_cast<size_t>(h.dataLen());
  }
  reply_.resize(h.dataLen());
  TRY(recvBody(h, reinterpret_cast<uint8_t*>(reply_.data())));
  if (h.op == afcOpStatus) {
    const uint64_t code = statusCode(reply_);
    if (code == 14) return size_t{0};  // end of file
    if (code != 0) return fail(afcError(code, afcOpFileRead));
  }
  return fail(withCode("session_down", errorf("AFC read returned an unexpected packet (op {:#x})", h.op)));
}

}  // namespace lumen
