/*
 * Chooses a reader by extension alone; the file's contents are not looked at here. The path and
 * extension checks report their own errors, and after them the chosen reader's result and message
 * pass through unchanged.
 */
#include "loaders/InstrumentLoader.h"

#include "loaders/PatReader.h"
#include "loaders/Sf2Reader.h"
#include "loaders/SfzReader.h"
#include "loaders/WavReader.h"

#include <cstring>

// The dot is kept, so "A/Kick.WAV" gives ".wav". Only A to Z are changed, so the result does not
// depend on the locale.
std::string lowercaseExtension(const char* path)
{
    if (path == nullptr)
        return std::string();
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr)
        return std::string();
    std::string ext(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool loadInstrumentFile(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error)
{
    // Cleared before any check, so an early failure cannot leave the previous instrument in place.
    loaded = LoadedInstrument();
    const int32_t key = rootKey < 0 ? 0 : (rootKey > 127 ? 127 : rootKey);
    if (path == nullptr || path[0] == '\0')
    {
        error = "Instrument path is empty.";
        return false;
    }
    const std::string ext = lowercaseExtension(path);
    if (ext == ".wav")
        return loadWavInstrument(path, key, loaded, error);
    if (ext == ".sfz")
        return loadSfzInstrument(path, key, loaded, error);
    if (ext == ".sf2")
        return loadSf2Instrument(path, key, loaded, error);
    if (ext == ".pat")
        return loadPatInstrument(path, key, loaded, error);
    error = "Unsupported instrument format. Use WAV, SF2, SFZ or PAT.";
    return false;
}
