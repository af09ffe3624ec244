// Test support: temporary files named by the process id and a counter, so no other process can take the name.
#include "support/tempFile.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

// Makes the file in the temporary folder and opens it as a stream.
FILE* testTempFile() {
    static LONG counter = 0;
    char folder[MAX_PATH];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return nullptr;
    char path[MAX_PATH + 48];
    std::snprintf(path, sizeof path, "%sqrntest_%lu_%ld.tmp", folder, GetCurrentProcessId(),
                  InterlockedIncrement(&counter));
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "w+b");
    if (!stream) _close(fd);
    return stream;
}
