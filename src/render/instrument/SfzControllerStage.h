#pragma once
// The SFZ controller stage of a whole-instrument voice: what the channel's
// controllers, the note's own sources, the velocity curve and the
// crossfades make of a region's level, pan, width, velocity tracking,
// sample offset and cutoff (amplitude_onccN, volume_onccN, pan_onccN,
// width_onccN, amp_veltrack_onccN, offset_onccN, cutoff_onccN with their
// curves, amp_velcurve_N, xfin_*/xfout_*), and whether the controllers let
// a note start the region (loccN/hiccN). Controller modulations combine as
// sfizz combines them: amplitudes multiply (depth in percent times the
// curve), the others add.
//
// Threads: plain functions of their arguments, noexcept, no allocation;
// the audio thread calls them at note-on and on each controller change.

#include "loaders/InstrumentModel.h"

#include <array>

// The controller values of one channel as SFZ regions read them, 0..1:
// MIDI's 0..127, and 142..511 that only set_ccN sets (128..141 are the
// note's own sources).
using SfzControllerValues = std::array<float, 512>;

// A note's own sources, 0..1 (random -1..1 for 136), for the controller
// numbers sfizz gives them above 127.
struct SfzNoteSources
{
    float polyPressure = 0.0f; // 130
    float velocity = 0.0f;     // 131
    float key = 0.0f;          // 133
    float random = 0.0f;       // 135, and 2 * random - 1 for 136
    float alternate = 0.0f;    // 137
    float keyDelta = 0.0f;     // 140: semitones from the channel's previous note, and 141 its size
};

// The value of controller cc (0..127 or a note source) for a note.
float sfzSourceValue(const SfzControllerValues& values, const SfzNoteSources& note, int cc) noexcept;

// Power-on values: 0, but volume (CC 7) 100, pan (CC 10) 64 and expression
// (CC 11) 127, as MIDI players start them; then the instrument's set_ccN.
void resetSfzControllers(SfzControllerValues& values, const InstrumentDescription& description) noexcept;

// Whether each loccN/hiccN range of the region holds its controller's value.
bool sfzControllersAccept(const InstrumentRegion& region, const SfzControllerValues& values,
                          const SfzNoteSources& note) noexcept;

// The gain one crossfade gives at value (a key, a velocity or a
// controller in 0..127 steps).
double sfzCrossfadeGain(const InstrumentCrossfade& fade, double value) noexcept;

// The note's share of the gain: the velocity curve (amp_velcurve_N, else
// (velocity / 127)^2) through amp_veltrack and its controller modulations,
// times the key and velocity crossfades.
double sfzNoteGain(const InstrumentRegion& region, int key, int velocity, const SfzControllerValues& values,
                   const SfzNoteSources& note) noexcept;

// What the controllers do to a sounding voice of the region.
struct SfzControllerMix
{
    double gain = 1.0;        // amplitude and volume modulations, controller crossfades
    double pan = 0.0;         // added to the region's pan, -1..1 units
    double width = 0.0;       // added to the region's width, -1..1 units
    double cutoffCents = 0.0; // added to the filter's cutoff
    double pitchCents = 0.0;  // added to the pitch
};
SfzControllerMix sfzControllerMix(const InstrumentRegion& region, const SfzControllerValues& values,
                                  const SfzNoteSources& note) noexcept;

// The pan pan_keytrack adds for key, -1..1 units.
inline double sfzKeyPan(const InstrumentRegion& region, int key) noexcept
{
    return region.panKeytrack * (key - region.panKeycenter);
}

// The frames offset_onccN adds to the region's sample offset.
double sfzOffsetFrames(const InstrumentRegion& region, const SfzControllerValues& values,
                       const SfzNoteSources& note) noexcept;

// Whether sfzControllerMix depends on the controllers at all.
bool sfzFollowsControllers(const InstrumentRegion& region) noexcept;
// Whether it depends on controller cc (0..127, or 130 for the key's aftertouch).
bool sfzFollowsController(const InstrumentRegion& region, int cc) noexcept;
