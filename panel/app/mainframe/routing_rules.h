// The routing view's rules that depend on numbers alone: stereo partners,
// node tooltips, the floating copies' look and place, and where a dropped
// source (with its stereo partner) becomes connections.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mainframe {

// The channel (or mixer row) paired with `channel`: odd ones pair with the
// one below, even ones with the one above.
constexpr int StereoPartner(int channel) { return (channel & 1) != 0 ? channel - 1 : channel + 1; }

// The mixer rows the grids have: every device input beyond the four
// hardware ones (none when there are no more).
constexpr std::uint32_t MixerRows(std::uint32_t devIn) { return devIn > 4 ? devIn - 4 : 0; }

// The most nodes one node box holds: one per source, the four hardware
// inputs and the playback channels.
constexpr std::uint32_t NodeBoxCapacity(std::uint32_t appIn) { return 4 + appIn; }

// The tooltip of a node for a source; false when the source has none and a
// node keeps its tooltip (group 1 at or beyond the device inputs, other groups).
inline bool NodeToolTipText(std::uint32_t column, int group, std::uint32_t devIn, std::u16string* text) {
    std::u16string number;
    for (std::uint32_t n = column + 1; n != 0; n /= 10) number.insert(number.begin(), static_cast<char16_t>(u'0' + n % 10));
    if (group == 1) {
        if (column >= devIn) return false;
        *text = (column < 2 ? u"Mic In " : u"OTG In ") + number;
        return true;
    }
    if (group == 2) {
        *text = u"Playback " + number;
        return true;
    }
    return false;
}

// A floating copy of a dragged control keeps only a faint alpha.
constexpr DWORD GhostColour(DWORD colour) { return colour & 0x10FFFFFF; }
constexpr DWORD kGhostTextColour = 0xFF999999;
// Between the two copies of a stereo pair.
constexpr int kGhostGap = 7;

// A copy of `width` x `height` centred on `point`.
inline RECT GhostRect(POINT point, int width, int height) {
    RECT rc;
    rc.left = point.x - width / 2;
    rc.top = point.y - height / 2;
    rc.right = rc.left + width;
    rc.bottom = rc.top + height;
    return rc;
}

// The partner's copy beside the first: the same left and right edges, kGhostGap
// pixels above it or below it.
inline RECT PartnerGhostRect(const RECT& first, int height, bool above) {
    RECT rc = first;
    if (above) {
        rc.bottom = first.top - kGhostGap;
        rc.top = rc.bottom - height;
    } else {
        rc.top = first.bottom + kGhostGap;
        rc.bottom = rc.top + height;
    }
    return rc;
}

// One connection a drop makes: the source column in the mixer row.
struct RoutingConnection {
    int column;
    int row;
    bool partner;  // the stereo partner's (labelled with its own number)
    bool operator==(const RoutingConnection& o) const {
        return column == o.column && row == o.row && partner == o.partner;
    }
};

// What the drop of a source (column) onto a mixer row asks for. `free(c, r)`
// tells whether a node may go there: inside the grid and the row's box, its
// cell 0 and its box not full. A stereo pair lands only in the same order
// (the left channel on the upper row); each half is made where it is free.
template <typename Free>
std::vector<RoutingConnection> PlanDrop(int column, int row, bool stereo, Free free) {
    std::vector<RoutingConnection> made;
    if (!stereo) {
        if (free(column, row)) made.push_back({column, row, false});
        return made;
    }
    const int column2 = StereoPartner(column);
    const int row2 = StereoPartner(row);
    const bool sameOrder = (column < column2 && row < row2) || (column > column2 && row > row2);
    if (!sameOrder) return made;
    if (free(column, row)) made.push_back({column, row, false});
    if (free(column2, row2)) made.push_back({column2, row2, true});
    return made;
}

}  // namespace mainframe
