// The devices section of simhost's report from the machine's device tree:
// each node's ids and text, and two live nodes with one instance path (a
// device enumerated twice) listed apart rather than folded into one.
#include <gtest/gtest.h>

#include "machine.h"
#include "simhost_report.h"

namespace {

// The same config is plugged twice so that two live nodes share one instance path, and the report
// must keep them as two entries.
TEST(SimhostReportDevices, NodesSharingAnInstancePathAreListedApart) {
    sim::Machine machine;
    sim::SimBusDeviceConfig device;
    device.deviceId = u"SIMBUS\\TWIN";
    device.instanceId = u"7";
    device.hardwareIds = {u"SIMBUS\\TWIN&REV_0001", u"SIMBUS\\TWIN"};
    device.compatibleIds = {u"SIMBUS\\CLASS_TWIN"};
    device.description = u"Twin device";
    device.location = u"Slot 7";
    PDEVICE_OBJECT first = machine.Bus().Plug(device);
    PDEVICE_OBJECT second = machine.Bus().Plug(device);

    sim::Report report;
    // Observing once while both are plugged and again after only the second is unplugged gives the
    // second entry the "removed" state read below.
    report.Observe("plug", machine, nullptr);
    machine.UnplugRoot(second);
    report.Observe("unplug", machine, nullptr);
    machine.UnplugRoot(first);

    const Json::Value& devices = report.Root()["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["instance_path"].asString(), "SIMBUS\\TWIN\\7");
    // The path comes from the device id and the instance id joined by a backslash, and the second
    // node with that path is told apart by a " (duplicate 2)" suffix.
    EXPECT_EQ(devices[1]["instance_path"].asString(), "SIMBUS\\TWIN\\7 (duplicate 2)");
    const Json::Value& d = devices[0];
    EXPECT_EQ(d["device_id"].asString(), "SIMBUS\\TWIN");
    EXPECT_EQ(d["instance_id"].asString(), "7");
    // Index 1 holds the config's second id, so the ids keep their order.
    EXPECT_EQ(d["hardware_ids"][1].asString(), "SIMBUS\\TWIN");
    EXPECT_EQ(d["compatible_ids"][0].asString(), "SIMBUS\\CLASS_TWIN");
    EXPECT_EQ(d["description"].asString(), "Twin device");
    EXPECT_EQ(d["location"].asString(), "Slot 7");
    EXPECT_EQ(devices[1]["states"][1]["state"].asString(), "removed") << "the duplicate went first";

    // The text form is built from the same JSON root, so it must show the suffixed path and the
    // fields too.
    const std::string text = sim::ReportText(report.Root());
    EXPECT_NE(text.find("SIMBUS\\TWIN\\7 (duplicate 2)"), std::string::npos) << text;
    EXPECT_NE(text.find("compatible ids: SIMBUS\\CLASS_TWIN"), std::string::npos) << text;
    EXPECT_NE(text.find("location: Slot 7"), std::string::npos) << text;
}

}  // namespace
