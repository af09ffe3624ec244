// The engine's release identification and the version text of the loaded image.
#include "ext/exVersion.h"

// The engine's release identification.
extern "C" const char engineBanner[] = "Quorbin(R) 7.2a Jun 23 2004";

char imageVersionText[imageVersionTextSize] = "";

// Answers the image's version text when it is not empty, else the engine banner.
const char* reportBanner()
{
    return imageVersionText[0] != 0 ? imageVersionText : engineBanner;
}
