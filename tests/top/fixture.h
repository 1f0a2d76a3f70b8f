// korvane top's tests: a fixture registry whose values are known exactly. test_top publishes it
// in-process; korvane_at_root publishes it with KORVANE_TEST_FIXTURE=top, for the command under
// tmux.
#pragma once

namespace korvane_top {

// Replaces every registry entry of the process (the host drivers included) with the fixture's
// drivers: CPU time of "cpu", "cpu0" and "cpu1", one frequency policy and the idle states of
// cpu0, memory levels, pressure, one interface, one disk, one energy zone and one histogram. Every counter grows by a fixed step on each update of the hub (the steps are in
// fixture.cpp and the tests), so one interval's shares are known exactly. False when it could not
// be published.
bool publishFixture();

}  // namespace korvane_top
