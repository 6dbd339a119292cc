/* LV2 plug-ins for the scan and hosting tests, written against the LV2
 * headers only. ORVANEL_LV2_MODE picks the plug-in:
 *   0: a gain (port 0 the gain control, 0..2, default 1; port 1 audio in;
 *      port 2 audio out) that appends a line to the file named by
 *      ORVANEL_TEST_PROBE_LOG, when set, each time it is instantiated
 *   1: lv2_descriptor writes through a null pointer
 *   2: lv2_descriptor never returns
 *   3: instantiate writes through a null pointer
 *   4: instantiate never returns
 *   5: the gain, reporting on port 3 (its latency port) a latency of 100
 *      samples per unit of gain (rounded down), which it does not add: a
 *      host sees the plug-in's latency change as the gain is set */

#include "lv2/core/lv2.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef ORVANEL_LV2_MODE
#define ORVANEL_LV2_MODE 0
#endif
#ifndef ORVANEL_LV2_URI
#define ORVANEL_LV2_URI "urn:orvanel:test:gain"
#endif

static volatile int* volatile nowhere = NULL;
static volatile int forever = 1;

static void crash(void)
{
    *nowhere = 1;
}

static void hang(void)
{
    while (forever)
    {
    }
}

typedef struct
{
    const float* gain;
    const float* input;
    float* output;
    float* latency;
} Gain;

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features)
{
    (void)descriptor;
    (void)rate;
    (void)bundle;
    (void)features;
    if (ORVANEL_LV2_MODE == 3)
        crash();
    if (ORVANEL_LV2_MODE == 4)
        hang();
    const char* log = getenv("ORVANEL_TEST_PROBE_LOG");
    if (log != NULL && *log != '\0')
    {
        FILE* file = fopen(log, "a");
        if (file != NULL)
        {
            fputs("instantiated\n", file);
            fclose(file);
        }
    }
    return calloc(1, sizeof(Gain));
}

static void connect_port(LV2_Handle instance, uint32_t port, void* data)
{
    Gain* gain = (Gain*)instance;
    if (port == 0)
        gain->gain = (const float*)data;
    else if (port == 1)
        gain->input = (const float*)data;
    else if (port == 2)
        gain->output = (float*)data;
    else if (port == 3)
        gain->latency = (float*)data;
}

static void run(LV2_Handle instance, uint32_t samples)
{
    Gain* gain = (Gain*)instance;
    const float g = gain->gain != NULL ? *gain->gain : 1.0f;
    for (uint32_t i = 0; i < samples; ++i)
        gain->output[i] = gain->input[i] * g;
    if (ORVANEL_LV2_MODE == 5 && gain->latency != NULL)
        *gain->latency = floorf(g * 100.0f);
}

static void cleanup(LV2_Handle instance)
{
    free(instance);
}

static const LV2_Descriptor descriptor = {ORVANEL_LV2_URI, instantiate, connect_port, NULL, run, NULL,
                                          cleanup,         NULL};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    if (ORVANEL_LV2_MODE == 1)
        crash();
    if (ORVANEL_LV2_MODE == 2)
        hang();
    return index == 0 ? &descriptor : NULL;
}
