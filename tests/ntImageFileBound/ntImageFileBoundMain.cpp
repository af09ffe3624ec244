// Reads the image bound into this program as the engine does, works on a copy, and says so.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exInflate.h"
#include "mman/mmImageHeader.h"
#include "platpc/ntImageFile.h"
#include "platpc/ntMain.h"

// Memory lent to the decompressor, as the memory manager lends its unused areas.
static uint8_t inputArea[8192];
static uint8_t workArea[320 * 1024];

// Answers the two lent areas.
static void lendAreas(uint8_t** in, uint32_t* inBytes, uint8_t** work, uint32_t* workBytes) {
  *in = inputArea;
  *inBytes = sizeof inputArea;
  *work = workArea;
  *workBytes = sizeof workArea;
}

// Finds, locks and reads the bound image; the exit status is the last report's flags.
int main() {
  consoleRun = 1;  // reports print instead of waiting in a message box
  initErrorTexts();
  findImageResource();
  const uint8_t* base = nullptr;
  uint32_t size = 0;
  int found = loadImageResource(&base, &size);
  if (found != 1) {
    std::printf("no bound image: %d\n", found);
    return 0x7F;
  }
  imageReadServices.workAreas = lendAreas;
  startImageReading(imageHandleResource, base, size);
  if (!readImageHeader(1)) return static_cast<int>(lastErrorFlags);
  uint32_t bodyBytes = static_cast<uint32_t>(imageBodyBytes(&imageHeader));
  uint8_t* body = static_cast<uint8_t*>(std::malloc(bodyBytes));
  if (body == nullptr || readImageBytes(body, bodyBytes) != bodyBytes) {
    std::printf("the body of %s could not be read\n", imageSourceName());
    return static_cast<int>(lastErrorFlags);
  }
  unsigned long crc = crc32(0, body, bodyBytes);
  // Relocating works on the copy; the resource's own bytes stay as they were.
  for (uint32_t i = 0; i + 4 <= bodyBytes; i += 4) body[i] ^= 0xFF;
  int untouched = imageBodyCompressed() == 1 || std::memcmp(base + imageHeaderBytes, body, 4) != 0;
  std::printf("bound image: %u body bytes, crc %08lx, compressed %u, resource untouched %d\n",
              bodyBytes, crc, imageBodyCompressed(), untouched);
  std::fflush(stdout);
  return 0;
}
