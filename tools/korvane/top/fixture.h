// korvane top: a fixture registry for the tool's own tests.
#pragma once

namespace korvane_top {

// The environment variable that makes `korvane top` run over the fixture instead of the host.
// For tests only: set to 1, it replaces every registry entry of the process (the host drivers
// included) with the fixture's drivers before the first discovery.
inline constexpr const char *FixtureVariable = "KORVANE_TOP_TEST_FIXTURE";

// Publishes the fixture drivers: CPU time of "cpu", "cpu0" and "cpu1", one frequency policy and
// the idle states of cpu0, memory levels, pressure, one interface, one disk, one energy zone and
// one histogram. Every counter grows by a fixed step on each update of the hub (the steps are in
// fixture.cpp and the tests), so one interval's shares are known exactly. False when it could not
// be published.
bool publishFixture();

}  // namespace korvane_top
