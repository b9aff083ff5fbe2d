// The main job's report: what the simulated machine saw during a scenario.
//
// Sections (keys of the JSON object):
//   devices           per device node (the USB device and the children its
//                     driver enumerates): instance path, device and instance
//                     id, hardware and compatible ids, description and
//                     location text, parent, function driver, PnP state and
//                     the device power state its drivers reported, after
//                     every step; two live nodes with one instance path are
//                     listed apart ("<path> (duplicate 2)")
//   interfaces        per device interface: class, reference, link, device,
//                     enabled after every step
//   event_log         the error log entries drivers wrote: code, status, text
//   usb_log           configuration and alternate settings after every step,
//                     every control request (setup packet, data, result) and
//                     bulk or interrupt transfer the device saw
//   registry_writes   values and keys drivers wrote (not the machine's own)
//   pool_outstanding  pool still allocated per tag after the unload
//   verifier          every verifier stop
//   streaming         per isochronous endpoint that carried traffic, as the
//                     bus saw it: interface, alternate setting and format,
//                     packets, bytes, the packet-size histogram, empty,
//                     missed and skipped packets, transfers (failed, late,
//                     refused), feedback values (raw and decoded) and, for
//                     OUT data, the device's FIFO level (min, max)
//   streaming_engine  per device, what a user program reads of the driver
//                     through the device's interface: the interface and its
//                     version, when it was opened, and every running-state
//                     change of the engine (the simulated time the program
//                     read it: during a settle or stream step the moment it
//                     was raised, else the end of the step; the step; the
//                     notification's category and event; whether the engine
//                     runs, when the driver answers that)
//   function          per device, what the driver made of it, read by that
//                     program through the control interface: properties,
//                     sample rate and supported rates, clock sources with
//                     names, per direction the stream formats, channel names
//                     and volume and mute controls with their ranges; for a
//                     device no program could read, why, with its event log
//   statistics        per device, the driver's statistics record as a user
//                     program reads it at the end of every step: per stream
//                     packets, errors, late and missed; the pump's periods
//                     and durations; MIDI bytes and messages each way
//                     (simhost_statistics.h)
//   asio              what the test ASIO host, run with --run, saw of the
//                     driver the machine installed (simhost_asio.h)
//   trace             the event providers the programs registered and, with
//                     --trace, the events they wrote (simhost_trace.h)
// and around them: profile, driver, scenario (the steps and how each ended),
// machine_log (the machine's own messages) and result; simhost adds
// interrupted (the signal that asked the run to end) when it was interrupted.
//
// The report is built in the process that runs the machine and may be
// carried as JSON to another process, so the printers take the JSON alone.
#pragma once

#include "machine.h"

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

namespace simdev {
class DeviceModel;
}
namespace usbsim {
class Port;
}

namespace sim {

class Report {
public:
    Report();

    void Set(const std::string& key, Json::Value value) { root_[key] = std::move(value); }

    // One step of the scenario and how it ended ("ok", "failed", "skipped").
    void Step(const std::string& name, const std::string& outcome, const std::string& detail = {});
    // What the machine looks like after the step: device node states,
    // interface states, the device's configuration and alternate settings.
    void Observe(const std::string& step, Machine& machine, const simdev::DeviceModel* model);
    // Sections read whole: event log, USB request log, registry writes since
    // the mark, machine log.
    void Collect(Machine& machine, const simdev::DeviceModel* model, std::size_t registryMark,
                 const usbsim::Port* port = nullptr);
    // Pool still allocated now, per tag (after the unload).
    void CollectPool();

    bool PoolClean() const { return root_["pool_outstanding"].empty(); }
    const Json::Value& Root() const { return root_; }

private:
    Json::Value root_{Json::objectValue};
    std::vector<std::string> deviceOrder_;
    std::map<std::string, Json::Value> devices_;
    std::vector<std::string> interfaceOrder_;
    std::map<std::string, Json::Value> interfaces_;
    Json::Value selections_{Json::arrayValue};
};

// The streaming section from the device's endpoint statistics and the
// port's isochronous transfer counts (port may be null).
Json::Value StreamingSection(const simdev::DeviceModel& model, const usbsim::Port* port);

std::string ReportJson(const Json::Value& root);
std::string ReportText(const Json::Value& root);

std::string Hex32(ULONG value);
// A JSON value on one line.
std::string OneLine(const Json::Value& v);
std::string HexBytes(const std::vector<std::uint8_t>& bytes);  // "12 01 00 02"

}  // namespace sim
