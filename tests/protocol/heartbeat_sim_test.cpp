// The heartbeat keep-alive against the simulated phone with its own dial:
// StartService on the session's lockdown client, the service port through
// the multiplexer, TLS when the phone asks for it, Polo for every Marco,
// re-attaching after the phone hangs up and after refused starts.
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "afc_sim_support.h"
#include "frame/backend_hooks.h"
#include "frame/format.h"
#include "protocol/heartbeat.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;
using testing::kSimUDID;
using testing::simDevice;
using testing::simLockdown;
using testing::plainPhone;
using testing::SimPhone;

nlohmann::json heartbeatScenario() {
  auto phone = plainPhone("media");
  phone["heartbeat"] = {{"interval_ms", 30}};
  return {{"phones", {phone}}};
}

class HeartbeatSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = testing::startSim(heartbeatScenario());
    auto ld = simLockdown();
    ASSERT_TRUE(ld) << ld.error().text();
    ld_ = *ld;
  }

  // Polo answers the phone recorded, with their labels.
  std::vector<nlohmann::json> polos() const { return testing::simEvents(*sim, "heartbeat.polo"); }

  std::unique_ptr<SimPhone> sim;
  std::shared_ptr<lockdownClient> ld_;
};

TEST_F(HeartbeatSim, AnswersEveryMarcoWithALabelledPolo) {
  auto hb = startHeartbeatKeepalive(ld_, pairRecord{}, simDevice());
  ASSERT_TRUE(hb) << hb.error().text();
  ASSERT_TRUE(sim->waitForEvents("heartbeat.polo", 3, 10s));
  for (auto& e : polos()) EXPECT_EQ(e.value("label", ""), "drovelin");
  EXPECT_EQ(testing::simEvents(*sim, "lockdown.start_service").size(), 1u);
  (*hb)->Close();
  EXPECT_TRUE((*hb)->finished());
  // The session's client is still usable after the keep-alive closed.
  EXPECT_TRUE(ld_->queryType());
  ASSERT_TRUE(sim->waitForEvents("heartbeat.disconnect", 1, 10s));
}

TEST_F(HeartbeatSim, ReattachesAfterThePhoneHangsUp) {
  fakeClock clock;
  auto hb = startHeartbeatKeepalive(ld_, pairRecord{}, simDevice(), clock);
  ASSERT_TRUE(hb) << hb.error().text();
  ASSERT_TRUE(sim->waitForEvents("heartbeat.polo", 1, 10s));
  ASSERT_TRUE(testing::addFault(*sim, {{"service", "heartbeat"}, {"kind", "close"}, {"times", 1}})["ok"]);
  ASSERT_TRUE(sim->waitForEvents("heartbeat.disconnect", 1, 10s));
  // The keep-alive waits one second of its clock, then dials again.
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + 1s));
  clock.advance(1s);
  ASSERT_TRUE(sim->waitForEvents("heartbeat.connect", 2, 10s));
  ASSERT_EQ(testing::simEvents(*sim, "heartbeat.connect").size(), 2u);
  const size_t before = polos().size();
  ASSERT_TRUE(sim->waitForEvents("heartbeat.polo", before + 2, 10s));
  EXPECT_EQ(testing::simEvents(*sim, "lockdown.start_service").size(), 2u);
  (*hb)->Close();
}

TEST_F(HeartbeatSim, RefusedStartsAreRetriedUntilThePhoneAccepts) {
  fakeClock clock;
  auto hb = startHeartbeatKeepalive(ld_, pairRecord{}, simDevice(), clock);
  ASSERT_TRUE(hb) << hb.error().text();
  ASSERT_TRUE(sim->waitForEvents("heartbeat.polo", 1, 10s));
  ASSERT_TRUE(testing::addFault(*sim, {{"service", "lockdown"}, {"kind", "refuse_start_service"},
                             {"service_name", kHeartbeatService}, {"times", 3}})["ok"]);
  ASSERT_TRUE(testing::addFault(*sim, {{"service", "heartbeat"}, {"kind", "close"}, {"times", 1}})["ok"]);
  ASSERT_TRUE(sim->waitForEvents("heartbeat.disconnect", 1, 10s));
  // 1 s pause, then refusals waited out for 1, 2 and 4 s: 8 s of the clock.
  for (Duration wait : {Duration(1s), Duration(1s), Duration(2s), Duration(4s)}) {
    ASSERT_TRUE(clock.waitForDeadline(clock.now() + wait)) << formatDuration(wait);
    clock.advance(wait);
  }
  ASSERT_TRUE(sim->waitForEvents("heartbeat.connect", 2, 10s));
  ASSERT_EQ(testing::simEvents(*sim, "heartbeat.connect").size(), 2u);
  size_t refused = 0;
  for (auto& e : testing::simEvents(*sim, "lockdown.start_service")) refused += e.contains("refused");
  EXPECT_EQ(refused, 3u);
  (*hb)->Close();
}

TEST_F(HeartbeatSim, ServiceTheSessionCannotStartFailsTheStart) {
  ASSERT_TRUE(testing::addFault(*sim, {{"service", "lockdown"}, {"kind", "refuse_start_service"},
                             {"service_name", kHeartbeatService}})["ok"]);
  auto hb = startHeartbeatKeepalive(ld_, pairRecord{}, simDevice());
  ASSERT_FALSE(hb);
  EXPECT_TRUE(hb.error().text().starts_with("starting the heartbeat service failed: ")) << hb.error().text();
}

}  // namespace
}  // namespace lumen
