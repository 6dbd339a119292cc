// The public header must compile on its own as C++17, and its boolean stays one byte.
#include "OrvanelAudioEngine.h"

static_assert(sizeof(OrvanelBool) == 1, "booleans cross the interface as one byte");

int orvanelHeaderCheckCxx()
{
    return static_cast<int>(sizeof(OrvanelBool));
}
