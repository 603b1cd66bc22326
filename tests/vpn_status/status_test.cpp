/*
 * Drives emit_vpn_status on a started application and checks what it stores, what it sends to the
 * page and what it does to the tray. The tests act on the fixture's shared state, then read back
 * the stored record, the delivered events and the tray counters. Events accumulate within a test,
 * so a check looks at either the running count or the last event. The last two tests cover the
 * JSON shape of events and results, and a record whose lock was poisoned.
 */
#include "vpn_status/status.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "runtime/vpn_app_fixture.hpp"

namespace taloma::vpn_status {
namespace {

using nlohmann::json;
using state::VpnState;

class VpnStatus : public test::VpnAppTest {
 protected:
  void SetUp() override {
    VpnAppTest::SetUp();
    start_app();
  }
  state::RuntimeStatusRecord stored() { return state::read_runtime_status(*state); }
};

// The steps run in order on one state, so a row's expectations depend on the rows before it.
// Connecting is expected with the flag off in the second row and on in the ninth, only because
// Connected came in between. Inserting or moving a row can change what later rows must expect.
TEST_F(VpnStatus, EmitsOnlyChangesAndKeepsTheFlagTimeAndDetailInStep) {
  struct Step {
    const char* name;
    VpnState next;
    std::optional<std::string_view> detail;
    // A given 0 counts as no time: the row that passes it expects neither an event nor a new
    // connected time.
    std::optional<std::uint64_t> given_time;
    bool emits;
    std::optional<std::string> stored_detail;
    // The flag after the step: Connected sets it, Error clears it and Connecting leaves it as it
    // was.
    bool runtime_active;
  };
  const Step steps[] = {
      {"disconnected while disconnected", VpnState::Disconnected, std::nullopt, std::nullopt, false, std::nullopt,
       false},
      {"connecting leaves the flag", VpnState::Connecting, std::nullopt, std::nullopt, true, std::nullopt, false},
      {"connected", VpnState::Connected, std::nullopt, std::nullopt, true, std::nullopt, true},
      {"connected again", VpnState::Connected, std::nullopt, std::nullopt, false, std::nullopt, true},
      {"padded detail is trimmed", VpnState::Connected, "  SELECTOR_SYNC_FAILED \t", std::nullopt, true,
       "SELECTOR_SYNC_FAILED", true},
      {"same detail", VpnState::Connected, "SELECTOR_SYNC_FAILED", std::nullopt, false, "SELECTOR_SYNC_FAILED", true},
      {"blank detail is none", VpnState::Connected, " \n ", std::nullopt, true, std::nullopt, true},
      {"given time 0 keeps the stored one", VpnState::Connected, std::nullopt, 0, false, std::nullopt, true},
      {"connected to connecting keeps the flag", VpnState::Connecting, std::nullopt, std::nullopt, true, std::nullopt,
       true},
      {"connecting to error clears it", VpnState::Error, "VPN_START_FAILED", std::nullopt, true, "VPN_START_FAILED",
       false},
  };
  // Running total of expected events; the ten rows end at six, as four of them repeat what is
  // already stored.
  std::size_t events = 0;
  std::optional<std::uint64_t> first_connected_at;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The tray counters only grow, so each step is judged by the difference from these readings.
    const int refreshes = tray_refreshes.load();
    const int title_stops = tray->title_stops.load();
    emit_vpn_status(*state, s.next, s.detail, s.given_time);
    if (s.emits) ++events;
    const auto record = stored();
    EXPECT_EQ(record.state, s.next);
    EXPECT_EQ(record.detail, s.stored_detail);
    EXPECT_EQ(state->runtimeActive.load(), s.runtime_active);
    EXPECT_EQ(tray_refreshes.load() - refreshes, s.emits ? 1 : 0);
    // Every non-connected call stops and reschedules the traffic title, changed or not.
    EXPECT_EQ(tray->title_stops.load() - title_stops, s.next == VpnState::Connected ? 0 : 1);
    if (s.next == VpnState::Connected) {
      ASSERT_TRUE(record.connectedAtMs);
      if (!first_connected_at) first_connected_at = record.connectedAtMs;
      EXPECT_EQ(record.connectedAtMs, first_connected_at);  // the time the page shows stays
    } else {
      // Leaving Connected drops the stored time, so a later connection cannot show an old one.
      EXPECT_FALSE(record.connectedAtMs);
    }
    const auto delivered = status_events();
    // Fatal on a mismatch, because back() below would otherwise read an earlier step's event, or
    // an empty list.
    ASSERT_EQ(delivered.size(), events);
    if (s.emits) {
      const json& last = delivered.back();
      EXPECT_EQ(last["state"], state::vpn_state_name(s.next));
      // The event carries the trimmed detail, not the text passed in, and a blank one arrives as
      // none.
      EXPECT_EQ(last["detail"], core::optional_string_json(s.stored_detail));
    }
  }
  // Compares totals rather than differences, so a stop left without its title update at any step
  // shows here.
  EXPECT_EQ(tray->title_updates.load(), tray->title_stops.load());
}

TEST_F(VpnStatus, GivenTimeCountsOnlyForConnected) {
  emit_vpn_status(*state, VpnState::Connecting, std::nullopt, 1234);
  EXPECT_FALSE(stored().connectedAtMs);
  emit_vpn_status(*state, VpnState::Connected, std::nullopt, 1234);
  EXPECT_EQ(stored().connectedAtMs, 1234u);
  // A nonzero time replaces the stored one even while already connected, whereas a missing time or
  // 0 keeps it.
  emit_vpn_status(*state, VpnState::Connected, std::nullopt, 5678);
  EXPECT_EQ(stored().connectedAtMs, 5678u);
}

TEST_F(VpnStatus, NonConnectedStatesResetTheTrafficSampleEveryTime) {
  // The second Disconnected changes nothing and so sends no event, which shows that the reset does
  // not hang on a change.
  for (auto next : {VpnState::Disconnected, VpnState::Disconnected, VpnState::Error}) {
    *state->trafficRecord.lock().guard = state::TrafficRecord{10, 20, 1};
    emit_vpn_status(*state, next, std::nullopt);
    const auto sample = *state->trafficRecord.lock().guard;
    EXPECT_EQ(sample.uploadTotalBytes, 0u);
    EXPECT_EQ(sample.downloadTotalBytes, 0u);
    // The seeded sample time is 1, so a greater value proves that the reset took a new time
    // instead of only zeroing the byte totals.
    EXPECT_GT(sample.sampledAtMs, 1u);
  }
  *state->trafficRecord.lock().guard = state::TrafficRecord{10, 20, 1};
  emit_vpn_status(*state, VpnState::Connected, std::nullopt);
  EXPECT_EQ(state->trafficRecord.lock().guard->uploadTotalBytes, 10u);
}

TEST_F(VpnStatus, EventsCarrySixKeysResultsFiveAndThePauseWindowWhole) {
  // A json object iterates its keys in sorted order, so these lists must stay alphabetical; "ts"
  // sorts after "state" and therefore goes in at index 5, the end.
  const std::vector<std::string> five = {"connectedAtMs", "detail", "pauseStartedAtMs", "pauseUntilMs", "state"};
  auto keys = [](const json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  };
  struct Pause {
    const char* name;
    std::optional<std::uint64_t> started;
    std::optional<std::uint64_t> until;
    // True only when both ends are set; with just one of them, both keys must still be present but
    // null.
    bool window;
  };
  const Pause pauses[] = {
      {"no pause", std::nullopt, std::nullopt, false},
      {"only a start", 100, std::nullopt, false},
      {"only an end", std::nullopt, 200, false},
      {"paused", 100, 200, true},
  };
  VpnState next = VpnState::Connecting;
  for (const auto& p : pauses) {
    SCOPED_TRACE(p.name);
    {
      // The lock is held only for this block and is released before emit_vpn_status, whose event
      // carries these two values.
      auto pause = state->pauseState.lock();
      pause.guard->pauseStartedAtMs = p.started;
      pause.guard->pauseUntilMs = p.until;
    }
    // Alternates the state, starting with Connected, so that every row is a change. An unchanged
    // status would send nothing, and back() would return the previous row's event with the
    // previous pause.
    next = next == VpnState::Connecting ? VpnState::Connected : VpnState::Connecting;
    emit_vpn_status(*state, next, std::nullopt);
    const json event = status_events().back();
    std::vector<std::string> six = five;
    six.insert(six.begin() + 5, "ts");
    EXPECT_EQ(keys(event), six);
    EXPECT_TRUE(event["ts"].is_number_unsigned());
    const json result = vpn_status_result(*state);
    EXPECT_EQ(keys(result), five);
    EXPECT_EQ(keys(vpn_status_payload(*state)), six);
    for (const json* j : {&event, &result}) {
      if (p.window) {
        EXPECT_EQ((*j)["pauseStartedAtMs"], 100);
        EXPECT_EQ((*j)["pauseUntilMs"], 200);
      } else {
        EXPECT_TRUE((*j)["pauseStartedAtMs"].is_null());
        EXPECT_TRUE((*j)["pauseUntilMs"].is_null());
      }
    }
  }
}

// Throwing while the lock is held poisons the record. The same status is then sent twice: with a
// healthy record the second call would be silent, but here both must reach the page and refresh
// the tray.
TEST_F(VpnStatus, APoisonedRecordStillSendsTheNewValues) {
  EXPECT_THROW(
      {
        auto locked = state->runtimeStatus.lock();
        throw std::runtime_error("panic");
      },
      std::runtime_error);
  emit_vpn_status(*state, VpnState::Error, "X");
  emit_vpn_status(*state, VpnState::Error, "X");
  const auto events = status_events();
  ASSERT_EQ(events.size(), 2u);  // nothing to compare with, so both count as changes
  EXPECT_EQ(events.back()["detail"], "X");
  EXPECT_EQ(tray_refreshes.load(), 2);
}

}  // namespace
}  // namespace taloma::vpn_status
