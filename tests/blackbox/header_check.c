/* The public header must compile on its own as C11. */
#include "OrvanelAudioEngine.h"

int orvanel_header_check_c(void)
{
    return (int)sizeof(OrvanelBool);
}
