#pragma once
// The SFZ opcodes of controllers, curves and crossfades, read into a region
// draft: the families with a controller number in their name
// (amplitude_oncc7, locc64, xfin_locc1, ...), velocity curves, crossfades,
// note polyphony, off_time, width, ampeg_dynamic, and the <curve> header.
// Used by the opcode reader (SfzOpcodeReader.cpp); host thread.

#include "loaders/SfzInstrumentReader.h"

#include <array>
#include <string>
#include <vector>

enum class SfzOpcodeUse : uint8_t
{
    NotOurs,   // another reader's opcode
    Played,    // read into the draft, and the voices play it
    NotPlayed, // read, but not played: still reported as unsupported
};

// Reads one region-level opcode (name in lower case) into draft.
SfzOpcodeUse readSfzControllerOpcode(const std::string& name, const std::string& value,
                                     SfzRegionDraft& draft);

// Reads one <control> opcode (set_ccN, set_hdccN) into out.
SfzOpcodeUse readSfzControlOpcode(const std::string& name, const std::string& value, SfzText& out);

// Whether the voices play the curves of <curve> headers (the controller
// modulations they shape).
bool sfzCurvesPlayed() noexcept;

// At the region's end: region.velocityCurve from the draft's points, and
// the crossfades' curves.
void finishSfzControllerDraft(SfzRegionDraft& draft);

// The curves a <curve> header defines and the seven predefined ones.
class SfzCurveSet
{
public:
    SfzCurveSet();
    // A <curve> header starts: its points until the next header.
    void open();
    // An opcode under <curve> (curve_index, vN); false when not ours.
    bool read(const std::string& name, const std::string& value);
    // The open curve, if any, is kept under its index.
    void close();
    // Gives each draft's controller modulations their curves.
    void resolve(std::vector<SfzRegionDraft>& regions) const;

private:
    std::vector<InstrumentCurvePtr> curves; // by index; null: not defined
    bool opened = false;
    int index = -1;
    std::array<float, 128> points{};
    std::array<bool, 128> given{};
};
