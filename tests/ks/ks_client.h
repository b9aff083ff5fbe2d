// What a client of nembraks's filters sends through the class, shared by
// the tests with a recording host and those on the shipped images.
#pragma once

#include <cstring>
#include <vector>

#include <simks.h>

namespace kstest {

// KSPROPERTY_PIN_DATAINTERSECTION on a pin of an open filter with one
// caller range, and `room` bytes for the answer (*out is resized to it).
inline NTSTATUS Intersect(const simks::Object& filter, ULONG pinId, const void* range, ULONG rangeBytes, ULONG room,
                          std::vector<UCHAR>* out, ULONG_PTR* size) {
    std::vector<UCHAR> request(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + rangeBytes);
    const KSP_PIN pin{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, pinId, 0};
    const KSMULTIPLE_ITEM list{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + rangeBytes), 1};
    std::memcpy(request.data(), &pin, sizeof pin);
    std::memcpy(request.data() + sizeof pin, &list, sizeof list);
    std::memcpy(request.data() + sizeof pin + sizeof list, range, rangeBytes);
    out->assign(room, 0);
    return simks::Property(filter, request.data(), static_cast<ULONG>(request.size()), room ? out->data() : nullptr,
                           room, size);
}

}  // namespace kstest
