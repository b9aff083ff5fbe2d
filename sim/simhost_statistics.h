// The statistics section of the main job's report: what the driver counts
// of its device, read the way a user program reads it. A process on the
// machine opens the device's enabled interface, passes the version
// handshake, asks for timing statistics and, at the end of every step,
// reads the device's statistics record (without resetting it). It closes
// its handle before the device is removed and opens it again when the
// device runs again.
//
// Per read the section keeps, per isochronous stream, the packets (with and
// without data), errors (failed requests and packets with an error status,
// each also apart, with wrong-length and oversized packets), late requests
// and missed packets (completions that found none of the stream's requests
// on the bus, so its frames went by unserved); the processing pump's
// periods (one per millisecond; counted from the requests the data stream
// that closes the period completed) and the durations of its parts; and the
// MIDI bytes and messages each way (summed over the ports).
#pragma once

#include <json/json.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "simkernel.h"

struct DeviceStatistics;

namespace sim {

class StatisticsReader {
public:
    StatisticsReader();
    ~StatisticsReader();
    StatisticsReader(const StatisticsReader&) = delete;
    StatisticsReader& operator=(const StatisticsReader&) = delete;

    bool IsOpen() const { return handle_ != nullptr; }
    PDEVICE_OBJECT OpenOn() const { return pdo_; }
    // Opens the device's first enabled interface, passes the handshake and
    // asks for timing statistics; what fails is noted in the device's entry.
    void Open(PDEVICE_OBJECT pdo, const std::string& device);
    void Close();
    // Reads the record once; `step` names when.
    void Read(const std::string& step);

    // One entry per device the reader opened (or tried to).
    Json::Value Section() const;

private:
    Json::Value& Entry() { return entries_[device_]; }
    void Note(const std::string& text);
    NTSTATUS Control(ULONG code, const void* input, ULONG inputLength, ULONG outputLength, ULONG_PTR* bytes);

    PEPROCESS process_ = nullptr;
    std::uint8_t* buffer_ = nullptr;  // the process's own memory for requests and answers
    HANDLE handle_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::string device_;
    std::vector<std::string> order_;
    std::map<std::string, Json::Value> entries_;
};

// One read of the record, condensed for the report.
Json::Value StatisticsRead(const DeviceStatistics& record);

// The text of the section (empty when no device was read).
void StatisticsText(const Json::Value& section, std::ostream& out);

}  // namespace sim
