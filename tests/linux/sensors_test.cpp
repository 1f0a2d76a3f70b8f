/*
 * Checks how hwmon chips and thermal zones become named channels, and what those channels read.
 * SetUp loads the driver on a copy of the fixture tree, which the tests then edit to break a
 * sensor or to add and remove a chip. After a change in the set of chips, updateAndReshape has to
 * run before the names are looked at again. The parser test takes bare text, and the live test
 * walks the channels of the host itself.
 */
#include <gtest/gtest.h>

#include "linux/driver_probe.h"
#include "linux/sources/sources.h"

namespace {

using linux_test::DriverProbe;
namespace fs = std::filesystem;

class SensorsTest : public DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("sensors", qel_linux::makeSensorsDriver);
    }
};

TEST_F(SensorsTest, NamesEverySensorByChipAndLabel) {
    ASSERT_TRUE(present_);
    // temp3 reads "hot" and tempX is no sensor's name: neither has a channel.
    EXPECT_EQ(names("Temperature"), (std::vector<std::string>{"coretemp Package id 0", "coretemp temp2",
                                                               "nvme (hwmon1) Composite", "nvme (hwmon2) Composite"}));
    EXPECT_EQ(names("Fan"), std::vector<std::string>{"coretemp fan1"});
    EXPECT_EQ(names("Voltage"), std::vector<std::string>{"coretemp Vcore"});
    EXPECT_EQ(names("Power"), (std::vector<std::string>{"coretemp power1", "nvme (hwmon1) power1"}));
    EXPECT_EQ(names("Thermal zones"), std::vector<std::string>{"x86_pkg_temp (thermal_zone0)"});
    const linux_test::Described *package = find("coretemp Package id 0");
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->group, "Sensors");
    // Values stay in thousandths of a degree and the unit carries the scale: 45000 is 45 degrees.
    EXPECT_EQ(package->unit, QelUnitWord(kQelUnitCelsius, kQelScaleMilli));
    EXPECT_TRUE(package->level);
    // Fans report turns per minute, so the unit is hertz divided by 60: a reading of 1200 is 20
    // turns per second.
    EXPECT_EQ(find("coretemp fan1")->unit, QelUnitWord(kQelUnitHertz, QelScaleDividedBy(60)));
    // Energy adds up over time, so it is a counter and not a level like the temperature.
    EXPECT_FALSE(find("coretemp energy1")->level);
    EXPECT_EQ(find("coretemp energy1")->unit, QelUnitWord(kQelUnitJoules, kQelScaleMicro));
}

TEST_F(SensorsTest, ReadsValuesIncludingBelowZero) {
    const struct {
        const char *name;
        int64_t value;
    } cases[] = {
        {"coretemp Package id 0", 45000}, {"coretemp temp2", -5500},         {"coretemp fan1", 1200},
        {"coretemp Vcore", 1100},         {"coretemp curr1", 250},           {"coretemp power1", 15000000},
        {"coretemp energy1", 123456789},  {"nvme (hwmon1) power1", 2000000}, {"x86_pkg_temp (thermal_zone0)", 47000},
    };
    for (const auto &c : cases) EXPECT_EQ(value(c.name), c.value) << c.name;
    // A reading that goes bad later leaves the channel without a value for that update.
    write("sys/class/hwmon/hwmon0/temp2_input", "n/a\n");
    EXPECT_EQ(value("coretemp temp2"), INT64_MIN);
}

TEST_F(SensorsTest, ChipsThatComeAndGoRepublishTheLegend) {
    fs::remove_all(root_ / "sys/class/hwmon/hwmon2");
    // True means that the set of channels changed and the legend was described again.
    ASSERT_TRUE(updateAndReshape());
    // The remaining nvme chip is alone with its name now.
    EXPECT_EQ(names("Temperature"),
              (std::vector<std::string>{"coretemp Package id 0", "coretemp temp2", "nvme Composite"}));
    write("sys/class/hwmon/hwmon3/name", "acpitz\n");
    write("sys/class/hwmon/hwmon3/temp1_input", "27800\n");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(value("acpitz temp1"), 27800);
    // Nothing changed since the last update, so the legend must stay as it is.
    EXPECT_FALSE(updateAndReshape());
}

TEST(SensorValueParser, TakesOneSignedNumber) {
    const struct {
        const char *text;
        bool ok;
        int64_t value;
    } cases[] = {{"45000\n", true, 45000}, {"-273\n", true, -273}, {"12 13\n", false, 0},
                 {"", false, 0},           {"\n", false, 0},       {"99999999999999999999\n", false, 0}};
    for (const auto &c : cases) {
        int64_t v = 0;
        EXPECT_EQ(qel_linux::parseSensorValue(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(SensorsLive, ReadsThisHostsSensors) {
    // A default Root stands for the real file system, which is why no fixture class is needed
    // here.
    const qel_linux::Root host;
    if (host.list("/sys/class/hwmon").empty() && host.list("/sys/class/thermal").empty())
        GTEST_SKIP() << "this host has no hwmon chips and no thermal zones";
    auto driver = qel_linux::makeSensorsDriver(host);
    qel_linux::Legend legend;
    driver->describe(legend);
    const auto channels = linux_test::channelsOf(legend);
    if (channels.empty()) GTEST_SKIP() << "no readable sensor on this host";
    driver->beginUpdate();
    size_t read = 0;
    for (const auto &c : channels) {
        int64_t v;
        // Some sensors may have no value at this moment, so the successes are summed and one is
        // enough.
        read += linux_test::filled(*driver, c.id, c.type, v);
    }
    EXPECT_GT(read, 0u);
}

}  // namespace
