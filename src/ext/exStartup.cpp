// Engine start-up and the way out through vmExit.
#include "ext/exStartup.h"

#include "ext/exError.h"
#include "ext/exOptions.h"
#include "ext/exVersion.h"
#include "platpc/ntDiag.h"
#include "platpc/ntMain.h"

// With -v shows the banner; otherwise reports, fatally, that images cannot be loaded yet.
void startEngine()
{
    if (versionOnly) {
        showMessage(1, 1, reportBanner());
        exitEngine(lastErrorFlags);
    }
    char message[reportBufferSize];
    formatBounded(message, sizeof message,
                  "This engine cannot load images yet; the image %s was not run.",
                  imageName != nullptr ? imageName : "(none)");
    reportError(message, imageLoadingMissingFlags, __FILE__, __LINE__);
    exitEngine(lastErrorFlags);  // not reached: the report is fatal
}

// Ends the engine through exitEngine, which releases the platform and exits with the status.
void vmExit(uint32_t status)
{
    exitEngine(status);
}
