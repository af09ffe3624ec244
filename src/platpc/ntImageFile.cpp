// Image and snapshot file access over Win32: the bound image resource and image file handles.
#include "platpc/ntImageFile.h"

#include <windows.h>

#include <cstring>

#include "ext/exError.h"
#include "ext/exInflate.h"
#include "platpc/ntMain.h"

void* imageBound = nullptr;
int imageFileOpen = 0;

// The name reports give the image being read; the resource has a fixed one.
static char imageFileName[MAX_PATH + 1] = "";
static const char boundImageName[] = "the image bound into the executable";

// Converts a reader's handle into an OS handle.
static HANDLE osHandle(ImageHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Records whether an image resource (type 332, id 332) is bound into this executable.
void findImageResource() {
  imageBound = FindResourceA(nullptr, MAKEINTRESOURCEA(imageResourceId),
                             MAKEINTRESOURCEA(imageResourceType));
}

// Locks the bound image's bytes; they are read-only, so readers copy out of them.
int loadImageResource(const uint8_t** baseOut, uint32_t* sizeOut) {
  if (imageBound == nullptr) return 0;
  HRSRC resource = static_cast<HRSRC>(imageBound);
  DWORD size = SizeofResource(nullptr, resource);
  HGLOBAL loaded = LoadResource(nullptr, resource);
  if (loaded == nullptr) {
    REPORT_ERROR("failed to load virtual image resource", severityNote | causeVMBug);
    imageBound = nullptr;
    return -1;
  }
  const void* bytes = LockResource(loaded);
  if (bytes == nullptr) {
    REPORT_ERROR("failed to lock virtual image resource", severityNote | causeVMBug);
    imageBound = nullptr;
    return -1;
  }
  *baseOut = static_cast<const uint8_t*>(bytes);
  *sizeOut = size;
  return 1;
}

// Opens the image for reading (shared as the profile says) or creates a snapshot file.
ImageHandle openImageFile(const char* name, int forWriting, uint32_t* errorOut) {
  if (imageFileOpen) {
    if (imageSource >= 0) CloseHandle(osHandle(imageSource));
    imageSource = imageHandleNone;   // never read through a closed handle again
    imageFileOpen = 0;
  }
  HANDLE h;
  if (forWriting) {
    h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN,
                    nullptr);
  } else {
    DWORD share = static_cast<DWORD>(profileInt("SnapshotFileShared", FILE_SHARE_READ));
    h = CreateFileA(name, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                    nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    if (errorOut) *errorOut = GetLastError();
    return imageHandleNone;
  }
  if (errorOut) *errorOut = 0;
  if (!forWriting) {
    std::strncpy(imageFileName, name, MAX_PATH);
    imageFileName[MAX_PATH] = 0;
  }
  imageFileOpen = 1;
  return reinterpret_cast<ImageHandle>(h);
}

// Closes an image or snapshot handle; -1 and -2 only clear the open flag.
uint32_t closeImageFile(ImageHandle handle) {
  imageFileOpen = 0;
  if (handle < 0) return 0;
  return CloseHandle(osHandle(handle)) ? 0 : GetLastError();
}

// Forgets the open file without closing it (the bound image has no file to close).
uint32_t forgetImageFile() {
  imageFileOpen = 0;
  return 0;
}

// Reads once from the file; a short count means the end of the file or an error.
uint32_t readImageFile(ImageHandle handle, void* buffer, uint32_t bytes, uint32_t* errorOut) {
  DWORD got = 0;
  if (handle < 0) {
    if (errorOut) *errorOut = ERROR_INVALID_HANDLE;
    return 0;
  }
  BOOL ok = ReadFile(osHandle(handle), buffer, bytes, &got, nullptr);
  if (errorOut) *errorOut = ok ? 0 : GetLastError();
  return ok ? got : 0;
}

// Writes and flushes, so every write has reached the disk when the call returns.
uint32_t writeImageFile(ImageHandle handle, const void* buffer, uint32_t bytes, uint32_t* errorOut) {
  DWORD put = 0;
  uint32_t error = 0;
  if (handle < 0) {
    error = ERROR_INVALID_HANDLE;
  } else if (!WriteFile(osHandle(handle), buffer, bytes, &put, nullptr)) {
    error = GetLastError();
  } else if (!FlushFileBuffers(osHandle(handle))) {
    error = GetLastError();
  }
  if (errorOut) *errorOut = error;
  return put;
}

// Moves the file position to an absolute offset.
int64_t seekImageFile(ImageHandle handle, int64_t offset) {
  LARGE_INTEGER to, now;
  to.QuadPart = offset;
  if (handle < 0 || !SetFilePointerEx(osHandle(handle), to, &now, FILE_BEGIN)) return -1;
  return now.QuadPart;
}

// Answers the size of an open file, used to check a header against the bytes that follow it.
int64_t imageFileSize(ImageHandle handle) {
  LARGE_INTEGER size;
  if (handle < 0 || !GetFileSizeEx(osHandle(handle), &size)) return -1;
  return size.QuadPart;
}

// Measures a named file; a directory or device is found but has no size, and patterns match nothing.
int fileSize64(const char* name, uint64_t* sizeOut, uint32_t* errorOut) {
  *sizeOut = 0;
  if (std::strpbrk(name, "*?") != nullptr) {   // a pattern would measure some other file
    if (errorOut) *errorOut = ERROR_INVALID_NAME;
    return 0;
  }
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(name, &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      *sizeOut = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
      if (errorOut) *errorOut = 0;
      return 1;
    }
  }
  uint32_t error = GetLastError();
  if (errorOut) *errorOut = GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES ? 0 : error;
  return 0;
}

// Checks a written file's size against the count written, taken as a signed 32-bit number.
int fileSizeIs(const char* name, int32_t size) {
  uint64_t actual = 0;
  uint32_t error = 0;
  if (!fileSize64(name, &actual, &error)) return 0;
  return static_cast<int64_t>(actual) == static_cast<int64_t>(size);
}

// Replaces `to` by the finished file `from` in one step, written through to the disk.
uint32_t replaceImageFile(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  return GetLastError();
}

// Removes a file that is no longer wanted.
uint32_t deleteImageFile(const char* name) {
  return DeleteFileA(name) ? 0 : GetLastError();
}

// Names the image being read for the reports of the header reader and the loader.
const char* imageSourceName() {
  return imageSource == imageHandleResource ? boundImageName : imageFileName;
}
