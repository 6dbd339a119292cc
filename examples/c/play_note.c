/*
 * play_note: the shortest way from nothing to a sounding note.
 *
 * Opens the default audio device (JACK when a server runs, else ALSA, else
 * the engine's Virtual device), loads an instrument onto track 1, plays
 * middle C for one second and prints the loudest master peak it saw.
 *
 *   play_note [instrument file] [driver type]
 *
 * The instrument is a WAV, SFZ, SF2 or PAT file (default: the General MIDI
 * SoundFont of Debian's timgm6mb-soundfont package), loaded whole: preset
 * 0:0 of a SoundFont (a General MIDI bank's piano), the whole of the other
 * files. Exit status 0 when the note was heard on the meters.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <OrvanelAudioEngine.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* The master left peak: the first "left" value of the meters text. */
static double master_peak(void)
{
    const char* meters = GetMixerMetersJson();
    const char* left = strstr(meters, "\"left\":");
    return left ? strtod(left + 7, NULL) : 0.0;
}

int main(int argc, char** argv)
{
    const char* instrument = argc > 1 && argv[1][0] ? argv[1] : "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (argc > 2)
        SetDriverType(argv[2]); /* stored; InitAudioEngine opens it */

    if (!InitAudioEngine() || !StartAudio())
    {
        fprintf(stderr, "play_note: no audio device: %s\n", GetLastAudioEngineError());
        return 1;
    }
    printf("%s\n", GetEngineStatusJson());

    if (!LoadInstrumentPresetToTrack(1, instrument, 0, 0)) /* bank 0, program 0 */
    {
        fprintf(stderr, "play_note: %s: %s\n", instrument, GetLastAudioEngineError());
        ShutdownAudioEngine();
        return 1;
    }

    SendMidiNoteOn(1, 0, 60, 0.8f); /* track 1, channel 0, middle C */
    double loudest = 0.0;
    for (int i = 0; i < 10; ++i)
    {
        sleep_ms(100);
        double peak = master_peak();
        if (peak > loudest)
            loudest = peak;
    }
    SendMidiNoteOff(1, 0, 60);
    sleep_ms(100);

    printf("loudest master peak %.3f\n", loudest);
    ShutdownAudioEngine();
    return loudest > 0.0 ? 0 : 1;
}
