// simhost's `audio` section: the Windows audio engine playing through the
// package. With --audio DIR, once the device has settled the first time,
// simhost runs the audio engine client (programs/audio_engine.cpp, built as
// `audio_engine`) as a program of the machine: it writes a test tone to
// DIR/tone.wav, then plays it to the first render endpoint of the device
// while it records the first capture endpoint into DIR/recorded.wav (with
// the device looping its OUT stream back to its IN stream the recording
// holds the tone), and the section shows the endpoints it found, what it
// played and recorded, whether the recording is bit-exact, the position and
// the events it saw.
#pragma once

#include <json/json.h>

#include <ostream>
#include <string>

namespace sim {

// A host path as the programs of the machine name it: on drive Z:, which
// maps to the host's root ("/a/b" -> "Z:\a\b") and reaches only below the
// folders handed to the program.
std::string WindowsPathOf(const std::string& hostPath);

// Runs the client twice (tone, then loop) on drive C: (driveRoot, where its
// JSON results are written) with its sound files in `directory` (a host
// folder, made when missing), each as a process of the machine from a
// thread attached to it; returns the section.
Json::Value RunAudioEngine(const std::string& program, const std::string& driveRoot, const std::string& directory);

// The section when the client did not run, with the reason.
Json::Value AudioSkipped(const std::string& reason);

// The section as text (nothing when it is empty).
void AudioText(const Json::Value& section, std::ostream& out);

}  // namespace sim
