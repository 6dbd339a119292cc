/*
 * timeline: notes on the engine's timeline under its transport.
 *
 * Loads an instrument onto track 1, schedules a short phrase in beats at
 * 100 BPM, plays the transport until the phrase is over and prints the
 * engine status and meters along the way.
 *
 *   timeline [instrument file] [driver type]
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <OrvanelAudioEngine.h>

#include <stdint.h>
#include <stdio.h>
#include <time.h>

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

int main(int argc, char** argv)
{
    const char* instrument = argc > 1 && argv[1][0] ? argv[1] : "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (argc > 2)
        SetDriverType(argv[2]);

    if (!InitAudioEngine() || !StartAudio())
    {
        fprintf(stderr, "timeline: no audio device: %s\n", GetLastAudioEngineError());
        return 1;
    }
    if (!LoadInstrumentPresetToTrack(1, instrument, 0, 0)) /* a SoundFont's preset 0:0 */
    {
        fprintf(stderr, "timeline: %s: %s\n", instrument, GetLastAudioEngineError());
        ShutdownAudioEngine();
        return 1;
    }

    /* Beats are turned into samples once, at the tempo and device rate of
     * the moment the note is scheduled: set the tempo first. */
    SetBpm(100.0);
    SetTimelinePositionSamples(0);
    const int phrase[] = {60, 64, 67, 72, 67, 64, 60};
    const int count = (int)(sizeof phrase / sizeof phrase[0]);
    for (int i = 0; i < count; ++i)
        ScheduleMidiNoteBeats(1, 0, phrase[i], 0.7f, i * 0.5, 0.45);

    /* The phrase lasts count / 2 beats; let the last note release. */
    const double seconds = count * 0.5 * 60.0 / 100.0 + 0.3;
    const int64_t end = (int64_t)(seconds * GetCurrentSampleRate());
    PlayTransport();
    while (GetTimelinePositionSamples() < end)
    {
        sleep_ms(250);
        printf("%s\n%s\n", GetEngineStatusJson(), GetMixerMetersJson());
    }
    StopTransport();

    ShutdownAudioEngine();
    return 0;
}
