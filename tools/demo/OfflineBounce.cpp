/*
 * Drives the engine's offline render to its end and turns the outcome into an exit status.
 * bounceToFile starts the render, then polls the engine's JSON status until the state is no longer
 * "rendering", and cancels once a signal has set the interrupted flag. statusField picks single
 * values out of that text, and progressLine formats them with the elapsed time. The music must be
 * scheduled beforehand, since nothing here loads or schedules it.
 */
#include "OfflineBounce.h"

#include "OrvanelAudioEngine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace orvanel_demo
{
namespace
{
// The value after "key": in the status text (a number, null, or a string's
// contents without unescaping, enough for the demo's messages).
std::string statusField(const std::string& json, const std::string& key)
{
    // The first match wins, wherever it stands in the text. From
    // {"state":"rendering","totalSamples":null} the key state gives rendering and totalSamples
    // gives null. An absent key gives an empty string, which also ends the polling loop in
    // bounceToFile.
    const std::string marker = "\"" + key + "\":";
    const size_t at = json.find(marker);
    if (at == std::string::npos)
        return {};
    size_t begin = at + marker.size();
    if (begin < json.size() && json[begin] == '"')
    {
        size_t end = begin + 1;
        // A backslash skips the character after it too, so an escaped quote does not end the
        // string. The step of two may pass the end of a cut-off text; substr then takes what there
        // is.
        while (end < json.size() && json[end] != '"')
            end += json[end] == '\\' ? 2 : 1;
        return json.substr(begin + 1, end - begin - 1);
    }
    size_t end = begin;
    while (end < json.size() && json[end] != ',' && json[end] != '}')
        ++end;
    return json.substr(begin, end - begin);
}

std::string progressLine(int64_t rendered, int64_t total, double sampleRate, double wallSeconds)
{
    constexpr int width = 30;
    // The clamp keeps the bar within its width when an estimated total turns out too low;
    // otherwise width - filled would go negative. For 24000 of 96000 samples the fraction is 0.25:
    // 8 marks (7.5 rounded), 22 dashes and 25%.
    const double fraction = total > 0 ? std::min(1.0, double(rendered) / double(total)) : 0.0;
    const int filled = int(fraction * width + 0.5);
    const double audioSeconds = double(rendered) / sampleRate;
    const double speed = wallSeconds > 0 ? audioSeconds / wallSeconds : 0.0;
    char text[160];
    std::snprintf(text, sizeof text, "[%s%s] %3d%%  %7.1f s of audio in %5.2f s  %7.0fx real time",
                  std::string(std::size_t(filled), '#').c_str(),
                  std::string(std::size_t(width - filled), '-').c_str(), int(fraction * 100.0), audioSeconds,
                  wallSeconds, speed);
    return text;
}
} // namespace

int bounceToFile(const BounceRequest& request, const volatile std::sig_atomic_t& interrupted)
{
    const auto started = std::chrono::steady_clock::now();
    if (!StartOfflineRender(request.path.c_str(), request.startSample, request.lengthSamples,
                            request.sampleRate, request.bitsPerSample))
    {
        std::fprintf(stderr, "orvanel-demo: cannot render: %s\n", GetLastAudioEngineError());
        return 1;
    }
    // For --render - the caller has already pointed this descriptor at standard error, so the test
    // is about the place where the progress really appears.
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    auto lastPrint = started;
    bool printed = false;
    std::string status = GetOfflineRenderStatusJson();
    while (statusField(status, "state") == "rendering")
    {
        if (interrupted)
        {
            CancelOfflineRender();
            status = GetOfflineRenderStatusJson();
            break;
        }
        // Polled often so that the measured time stays close to the render's.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        status = GetOfflineRenderStatusJson();
        const auto now = std::chrono::steady_clock::now();
        if (!request.quiet && now - lastPrint >= std::chrono::milliseconds(terminal ? 100 : 1000))
        {
            const int64_t rendered = std::atoll(statusField(status, "renderedSamples").c_str());
            const std::string total = statusField(status, "totalSamples");
            // A render of open length reports null as its total, so the caller's estimate stands
            // in for it.
            const int64_t expected = total == "null" ? request.expectedSamples : std::atoll(total.c_str());
            const double wall = std::chrono::duration<double>(now - started).count();
            std::printf(terminal ? "\r%s " : "%s\n",
                        progressLine(rendered, expected, request.sampleRate, wall).c_str());
            std::fflush(stdout);
            lastPrint = now;
            printed = true;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string state = statusField(status, "state");
    const int64_t rendered = std::atoll(statusField(status, "renderedSamples").c_str());
    if (!request.quiet)
    {
        // A finished render is its own total, so the bar ends full even where the estimate was
        // off.
        const int64_t total = state == "done" ? rendered : request.expectedSamples;
        const std::string line = progressLine(rendered, total, request.sampleRate, wall);
        if (terminal)
            std::printf("\r%s\n", line.c_str());
        else if (printed || state == "done")
            std::printf("%s\n", line.c_str());
    }
    if (state == "done")
    {
        std::printf("rendered %s: %.1f s at %g Hz, %d-bit, in %.3f s (%.0fx real time)\n",
                    (request.shownAs.empty() ? request.path : request.shownAs).c_str(),
                    double(rendered) / request.sampleRate, request.sampleRate, request.bitsPerSample, wall,
                    wall > 0 ? double(rendered) / request.sampleRate / wall : 0.0);
        return 0;
    }
    if (state == "cancelled")
    {
        std::printf("cancelled: no file was written\n");
        // SIGINT (2) gives 130 and SIGTERM (15) gives 143. Without a recorded signal a cancelled
        // render counts as SIGINT.
        return 128 + int(interrupted != 0 ? interrupted : SIGINT);
    }
    std::fprintf(stderr, "orvanel-demo: the render failed: %s\n", statusField(status, "error").c_str());
    return 1;
}
} // namespace orvanel_demo
