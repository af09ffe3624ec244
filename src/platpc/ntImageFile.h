// Image and snapshot file access: the image bound into the executable, and image file handles.
#pragma once
#include <cstdint>

// A handle as the image reader keeps it: an OS file handle, or one of the two marks below.
using ImageHandle = intptr_t;
constexpr ImageHandle imageHandleNone = -1;       // no image open (also a failed open)
constexpr ImageHandle imageHandleResource = -2;   // the image bound into the executable

// Resource type and id of the image bound into the executable (both integer ids).
constexpr unsigned imageResourceType = 332;
constexpr unsigned imageResourceId = 332;

extern "C" {
// The bound image's resource handle (an HRSRC), or 0 when none is bound.
extern void* imageBound;
// Set while a file opened by openImageFile has not been closed.
extern int imageFileOpen;

// Looks the bound image up in the executable and records it in imageBound.
void findImageResource();
// Locks the bound image: 0 none bound, 1 with its read-only bytes and size, -1 after a failure.
int loadImageResource(const uint8_t** baseOut, uint32_t* sizeOut);
// Opens a file for sequential reading, or creates one for writing; answers the handle or -1.
ImageHandle openImageFile(const char* name, int forWriting, uint32_t* errorOut);
// Closes a handle (a negative one is not closed), clears imageFileOpen; answers the OS error or 0.
uint32_t closeImageFile(ImageHandle handle);
// Clears imageFileOpen without closing anything; answers 0.
uint32_t forgetImageFile();
// Reads up to `bytes`; answers the count read (0 at the end or on error, with the OS error).
uint32_t readImageFile(ImageHandle handle, void* buffer, uint32_t bytes, uint32_t* errorOut);
// Writes and flushes at once; answers the count written (the first failing step sets the error).
uint32_t writeImageFile(ImageHandle handle, const void* buffer, uint32_t bytes, uint32_t* errorOut);
// Sets the position to `offset` bytes from the start; answers the new position, or -1.
int64_t seekImageFile(ImageHandle handle, int64_t offset);
// Answers the byte size of an open file, or -1 when it cannot be had.
int64_t imageFileSize(ImageHandle handle);
// Answers 1 with the 64-bit size of a named file, else 0 (error 0 for a directory or device).
int fileSize64(const char* name, uint64_t* sizeOut, uint32_t* errorOut);
// Answers whether the named file exists and has `size` bytes (size sign-extended from 32 bits).
int fileSizeIs(const char* name, int32_t size);
// Puts a finished snapshot in place: renames `from` over `to` durably; answers the OS error or 0.
uint32_t replaceImageFile(const char* from, const char* to);
// Deletes a file, e.g. an abandoned temporary snapshot; answers the OS error or 0.
uint32_t deleteImageFile(const char* name);
// The name of the image being read, for reports: the file's name or the bound resource's.
const char* imageSourceName();
}
