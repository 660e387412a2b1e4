// The session's own state: building it from what the opener hands over, the
// device row, the browse root, the read connection, and closing the session
// with every connection it owns.
#include "library/afc_session.h"

#include "frame/debuglog.h"
#include "library/device_afc.h"

namespace lumen {

// Pointers and records are moved out of `p`. The browse root is not among them: it starts as
// "/DCIM" until the opener calls setRoot.
afcSession::afcSession(parts p, Clock& clock)
    : afc_(std::move(p.afc)),
      ld_(std::move(p.ld)),
      clock_(clock),
      mode_(p.mode),
      laneTarget_(p.laneTarget),
      finders_(std::move(p.finders)),
      media_(std::move(p.media)),
      hb_(std::move(p.hb)),
      info_(std::move(p.info)) {}

// Covers a session dropped without Close. After an explicit one, this second run finds the
// exchanged members already empty.
afcSession::~afcSession() { Close(); }

DeviceInfo afcSession::Info() {
  // Close changes info_.Dual under the same lock; callers get a copy.
  std::lock_guard lk(dualMu_);
  return info_;
}

bool afcSession::isClosed() {
  std::lock_guard lk(bulkMu_);
  return closed_;
}

std::string afcSession::normPath(const std::string& p) const {
  std::string n = normalizeDevPath(p);
  // An empty path becomes the browse root, and a root that itself normalises to nothing becomes
  // "/".
  if (n.empty()) n = normalizeDevPath(root_);
  return n.empty() ? "/" : n;
}

void afcSession::Close() {
  std::shared_ptr<afcDevice> aux;
  {
    std::lock_guard lk(dualMu_);
    // Each connection is taken out under its lock and closed after the lock is released, so a slow
    // close blocks nobody.
    aux = std::exchange(dual_, nullptr);
    info_.Dual = false;
  }
  if (aux) aux->Close();
  if (auto pool = downloadPool()) pool->close();
  std::vector<afcConn> lanes;
  {
    std::lock_guard lk(lanesMu_);
    lanes.swap(lanes_);
    // Counts all permitted lane openings as used.
    lanesRefills_ = kMaxLaneOpenings;
    lanesClosed_ = true;
  }
  for (auto& c : lanes) c->close();
  afcConn bulk;
  {
    std::lock_guard lk(bulkMu_);
    closed_ = true;
    bulk = std::exchange(bulk_, nullptr);
  }
  if (bulk) bulk->close();
  afcConn read;
  {
    std::lock_guard lk(readMu_);
    // Tells a readConn that is opening a connection right now to discard it.
    readClosed_ = true;
    read = std::exchange(readConn_, nullptr);
  }
  if (read) read->close();
  if (afc_) afc_->close();
  std::shared_ptr<heartbeatKeepalive> hb;
  {
    std::lock_guard lk(hbMu_);
    hb = std::exchange(hb_, nullptr);
  }
  if (hb) hb->Close();
  if (ld_.ld) ld_.ld->close();
}

Result<afcConn> afcSession::readConn() {
  if (!afc_->dead()) return afc_;
  {
    std::lock_guard lk(readMu_);
    // Once the session is closed, no replacement is opened.
    if (readClosed_) return fail(afc_->deadErr());
    if (readConn_ && !readConn_->dead()) return readConn_;
  }
  auto fresh = openAFCConn();
  if (!fresh) {
    Debugf("AFC: the main connection is down and no new connection for file reads could be opened: {}",
           fresh.error());
    // The opening failure is only logged; callers see the main connection's own error.
    return fail(afc_->deadErr());
  }
  afcConn old;
  {
    std::lock_guard lk(readMu_);
    // Opening ran without the lock, so Close may have come in between; the new connection is then
    // closed instead of stored.
    if (readClosed_) {
      old = *fresh;
    } else {
      old = std::exchange(readConn_, *fresh);
    }
  }
  if (old) old->close();
  // The two are equal only in that closed case.
  if (old == *fresh) return fail(afc_->deadErr());
  Debugf("AFC: the main connection is down; file reads go on over a new connection");
  return *fresh;
}

}  // namespace lumen
