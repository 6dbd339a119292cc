/*
 * orvanel-demo: a small host of the engine. It initialises the engine on the
 * default device (JACK or ALSA where they exist, the virtual device on a
 * machine without sound hardware), plays the test tone for a few seconds and
 * shows the meters while it plays.
 */
#include "OrvanelAudioEngine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void sleepMilliseconds(long ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

int main(int argc, char** argv)
{
    double seconds = 3.0;
    if (argc > 1)
        seconds = atof(argv[1]);

    if (!InitAudioEngine())
    {
        fprintf(stderr, "orvanel-demo: InitAudioEngine failed: %s\n", GetLastAudioEngineError());
        return 1;
    }
    printf("driver %s, device \"%s\", %.0f Hz, %d samples\n", GetCurrentDriverType(),
           GetCurrentOutputDeviceName(), GetCurrentSampleRate(), GetCurrentBufferSize());

    if (!StartAudio())
    {
        fprintf(stderr, "orvanel-demo: StartAudio failed: %s\n", GetLastAudioEngineError());
        ShutdownAudioEngine();
        return 1;
    }
    PlayTestTone(440.0f, 0.1f);

    const long steps = (long)(seconds * 10.0);
    for (long i = 0; i < steps; ++i)
    {
        sleepMilliseconds(100);
        printf("\r%s", GetMixerMetersJson());
        fflush(stdout);
    }
    printf("\n");

    StopTestTone();
    StopAudio();
    ShutdownAudioEngine();
    return 0;
}
