// simhost's `panel` section: the control panel faderdeck driven through a
// short session on the machine, after the audio part. The machine has the
// DSP mixer plug-in above nembra and the API library registered (the api
// section's program ran DllRegisterServer); the session program
// (programs/panel_session.cpp: faderdeck's start-up and main window with a
// session thread beside it) runs from drive C: with the skin archives beside
// it, changes an output volume, sets a crosspoint, switches the language,
// opens the settings window and a menu, and writes a PNG after each step.
// The section gives per step what was done and seen, what the device's
// vendor-request log shows for it (the requests from the step's start to
// the next step's), and the PNG's path. While the session runs the audio
// engine client (programs/audio_engine.cpp) plays a test tone to the
// device's first render endpoint at the device's current rate, again each
// time it ends, so the meters show a level; a failed play is started again
// until 3 fail in a row (the section says why it stopped). Interactive:
// after the start step the main window stays on the display for the user
// (step "interactive", every vendor request of the user's in the text)
// until every faderdeck process of the machine has ended: a window closed
// to the tray keeps the run going, and the program
// started again by itself (View, Size) carries the session on (steps
// "restart" and "interactive" of the new process). The user's folder of the
// machine (C:\Users\User: the panel's hardware settings, cn.chn and what
// else it keeps under AppData) is kept in DIR/user between interactive runs
// on the same DIR: put on drive C: before the program starts and taken back
// when the run ends. Only folders and regular files pass either way (a link
// or another kind of entry is skipped and named in the section), so nothing
// leads out of DIR/user. The scripted session starts from a fresh folder.
// The pictures of an earlier run on DIR are removed as a run starts (only
// the session's own, by their names). An interrupt (InterruptPanelSession)
// asks every program of the session to end (SIGTERM: an interactive session
// exits the program as the tray menu's Exit does), ends those still running
// after 10 simulated seconds with SIGKILL, and the section says which
// signal interrupted the run and how the panel's process ended.
#pragma once

#include <json/json.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "simdevices/vendor_mixer.h"

namespace sim {

struct PanelRun {
    std::string program;        // the session program (copied to drive C: as faderdeck)
    std::string driveRoot;      // drive C: of the machine's programs
    std::string skinDirectory;  // the build's folder holding res_s.zip and res_m.zip
    std::string outDirectory;   // host folder of the PNGs (made when missing)
    int showSeconds = 0;        // > 0: windows on the display in DISPLAY, seconds per step
    std::string toneProgram;    // the audio engine client playing the test tone (empty: no tone)
    bool interactive = false;   // the main window stays on the display until the program ends
};

// The user's folder kept below DIR, and drive C:'s folder it stands for.
constexpr const char* kKeptUserFolder = "user";
constexpr const char* kDriveUserFolder = "Users/User";
// In an interactive run the device's logs keep every request that changes
// the device and this many of its latest reads (the panel reads it every
// second while it is open).
constexpr std::size_t kInteractiveReadsKept = 4096;

// Asks a running session (or one about to start) to end its programs.
// Only stores the signal: safe in a signal handler.
void InterruptPanelSession(int signal);

// The device's vendor-request log: what it keeps as it stands, and how many
// requests it has logged so far (positions count the reads it let go).
struct VendorLog {
    std::function<std::vector<simdev::VendorMixer::Request>()> requests;
    std::function<std::uint64_t()> logged;
};

// Runs the session from a thread attached to the machine and returns the section.
Json::Value RunPanelSession(const PanelRun& run, const VendorLog& log);

// Why the session did not run.
Json::Value PanelSkipped(const std::string& reason);

// One line per request ("OUT 0/1=9E", "IN 1/257 -> 00", "... stalled").
std::string VendorRequestText(const simdev::VendorMixer::Request& request);

// The last whole lines of `text` that fit in `limit` bytes (of one longer
// line its last whole words), after a note of how many bytes were cut;
// `text` itself when it fits.
std::string LastLines(const std::string& text, std::size_t limit);

// Whether a file name is one of the pictures the session writes to its
// folder ("01_start.png", "02_interactive.png", ...).
bool IsSessionPicture(const std::string& name);

// A step's part of the log: the requests at positions [from, to) as lines
// (step["vendor_requests"]) and, when the log no longer keeps some of them
// (the older reads of a long interactive step), how many (step["reads_not_kept"]).
void ListStepRequests(const std::vector<simdev::VendorMixer::Request>& requests, std::uint64_t from,
                      std::uint64_t to, Json::Value* step);

// The section as text (nothing when it is empty).
void PanelText(const Json::Value& section, std::ostream& out);

}  // namespace sim
