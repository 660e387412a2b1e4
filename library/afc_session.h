// One open session with a phone and its connections: the lockdown session,
// the main AFC connection, the heartbeat of a network link, and the extra
// connections started on demand (stat lanes for parallel listings, the bulk
// connection, the replacement connection for file reads, download lanes from
// a bounded pool, and a second session over Wi-Fi as a dual link).
//
// Ownership: the session is held by shared_ptr; every AFC client is a
// shared_ptr too, so a view, a lent lane or a health-check task keeps the
// client object alive after the session closed it. Closing shuts the
// client's stream down (waking any blocked read) before anything is freed;
// the holder's next request then fails with the session-down error.
//
// Locks: each mutex guards only its own fields and is held for field work
// only; connections are opened and closed outside every lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "library/afc_pool.h"
#include "library/device_info.h"
#include "library/lockdown_dial.h"
#include "library/media_services.h"
#include "protocol/afc.h"
#include "protocol/heartbeat.h"

namespace lumen {

class afcDevice;

inline constexpr const char* kAFCService = "com.apple.afc";
// A new extra connection must answer its first stat within this.
inline constexpr Duration kLaneHealthTimeout = std::chrono::seconds(5);
// A dead bulk connection is reopened at most this often.
inline constexpr Duration kBulkRetryInterval = std::chrono::seconds(5);
// Stat lanes open at most this many times in a session's life.
inline constexpr int kMaxLaneOpenings = 2;

// How a session is opened: an ordinary one, or the network half of a dual
// link that serves downloads only.
enum class afcSessionMode { normal = 0, dualAux = 1 };

class afcSession : public std::enable_shared_from_this<afcSession> {
 public:
  // What the opener hands over; the session owns all of it from then on.
  struct parts {
    afcConn afc;
    lockdownSession ld;
    DeviceInfo info;
    std::shared_ptr<heartbeatKeepalive> hb;
    int laneTarget = 4;
    afcSessionMode mode = afcSessionMode::normal;
    // How this session's phone was found; the dual link finds its
    // wireless twin the same way.
    targetFinders finders;
    // What the image sources decode and read with; null: no media layer.
    std::shared_ptr<const mediaServices> media;
  };
  afcSession(parts p, Clock& clock);
  ~afcSession();

  // Ends the dual link, the lanes, the bulk and read connections, the main
  // connection, the heartbeat and lockdown, in that order.
  void Close();
  bool isClosed();
  // The device row; Dual tells whether a dual link is attached.
  DeviceInfo Info();

  // ---- state ----
  const afcConn& mainConn() const { return afc_; }
  const usbmuxDevice& transport() const { return ld_.dev; }
  const pairRecord& pairRec() const { return ld_.rec; }
  const std::shared_ptr<lockdownClient>& lockdown() const { return ld_.ld; }
  bool wireless() const { return ld_.dev.wireless(); }
  std::string link() const { return wireless() ? "wifi" : "usb"; }
  int laneTarget() const { return laneTarget_; }
  afcSessionMode mode() const { return mode_; }
  // The browse root is set once while opening, before the session is shared.
  void setRoot(std::string root) { root_ = std::move(root); }
  const std::string& root() const { return root_; }
  Clock& clock() const { return clock_; }
  const targetFinders& finders() const { return finders_; }
  const std::shared_ptr<const mediaServices>& mediaTable() const { return media_; }
  const mediaServices& media() const { return media_ ? *media_ : noMediaServices(); }
  // A device path in its normal form; the empty path is the browse root,
  // and the phone's top folder is "/".
  std::string normPath(const std::string& p) const;

  // ---- connections (afc_lanes.cpp) ----
  // StartService "com.apple.afc" on the session's lockdown client, the port,
  // TLS when asked, and the 5 s health check.
  Result<afcConn> openAFCConn();
  // The main connection followed by the live extra stat lanes; opens the
  // lanes on first use and once more after all of them died. A caller that
  // comes while another opens them goes on with the lanes open so far.
  std::vector<afcConn> statLanes();
  void dropDeadLanes();
  // Adds an open connection to the extra stat lanes (tests hand in a lane
  // that fails on purpose).
  void addStatLane(afcConn lane);
  // How many times stat lanes were opened, and how many are open (tests).
  int laneOpenings();
  size_t extraLaneCount();

  // The connection the session's own file reads use: the main connection
  // while it lives; once it has died, a replacement started on the lockdown
  // session (and started again whenever that one dies in turn). A directly
  // opened session cannot be reopened, so a link dropped in the middle of a
  // file would otherwise fail every later read; while lockdown lives, a new
  // connection lets the next attempt resume. When no replacement can be
  // opened the main connection's session-down error is returned.
  Result<afcConn> readConn();

  // The bulk connection: the live one, else a new one (at most every 5 s);
  // nullptr when there is none or the session is closed.
  afcConn bulkConn();
  void setBulk(afcConn bulk);
  // True when the bulk connection is missing or dead.
  bool bulkNeedsReplace();

  // The pool of download lanes (nullptr when there is none).
  std::shared_ptr<afcDownloadPool> downloadPool();
  void setDownloadPool(std::shared_ptr<afcDownloadPool> pool);

  // ---- dual link ----
  // The auxiliary network session that adds its download lanes to this one's.
  void setDual(std::shared_ptr<afcDevice> aux);
  std::shared_ptr<afcDevice> dualDevice();
  void dropDual();

 private:
  // Opens the extra stat lanes up to the target; called with no lock held.
  std::vector<afcConn> openLanes(size_t have);
  bool laneHealthy(const afcConn& c);

  const afcConn afc_;
  const lockdownSession ld_;
  Clock& clock_;
  const afcSessionMode mode_;
  std::string root_ = "/DCIM";
  const int laneTarget_;
  const targetFinders finders_;
  const std::shared_ptr<const mediaServices> media_;

  std::mutex bulkMu_;  // guards bulk_, bulkRetryAt_, closed_
  afcConn bulk_;
  std::optional<TimePoint> bulkRetryAt_;
  bool closed_ = false;

  std::mutex poolMu_;  // guards dlPool_
  std::shared_ptr<afcDownloadPool> dlPool_;

  std::mutex lanesMu_;  // guards lanes_, lanesRefills_, lanesOpening_, lanesClosed_
  std::vector<afcConn> lanes_;
  int lanesRefills_ = 0;
  bool lanesOpening_ = false;
  bool lanesClosed_ = false;

  std::mutex readMu_;  // guards readConn_, readClosed_
  afcConn readConn_;
  bool readClosed_ = false;

  std::mutex hbMu_;  // guards hb_
  std::shared_ptr<heartbeatKeepalive> hb_;

  std::mutex dualMu_;  // guards dual_ and info_.Dual
  std::shared_ptr<afcDevice> dual_;
  DeviceInfo info_;
};

}  // namespace lumen
