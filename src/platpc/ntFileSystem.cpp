// File-system primitives: names, attributes, times, directories, drives and volumes.
#include <windows.h>

#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmSegList.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntClock.h"
#include "platpc/ntFiles.h"
#include "platpc/ntMain.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

// Room for a path, a final "\" and "*" and the terminator.
constexpr uint32_t patternBytes = ioPathBytes + 4;
constexpr uint32_t timesWordCount = 4;
constexpr uint32_t volumeInfoCount = 9;
// The codes a listing fails with for a missing drive and for a name that is not a directory.
constexpr uint32_t noSuchDevice = 19, notADirectory = 20;

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }
// Fails with a copy of failure code 9 carrying the OS error.
uint32_t failOs(uint32_t error, uint32_t argCount) {
    return primitiveFailed(makeFailureObject(failureCode(9), makeSmallInteger(static_cast<int32_t>(error))), argCount);
}
uint32_t failLastError(uint32_t argCount) { return failOs(GetLastError(), argCount); }
oop booleanOf(bool b) { return b ? trueOop() : falseOop(); }
// A new native string of a C string, or 0.
oop stringOf(const char* text) { return newStringFromC(text, static_cast<uint32_t>(std::strlen(text))); }

// The path of a string into a buffer of ioPathBytes; false when it does not convert.
bool pathFrom(oop string, char* path) {
    return copyStringToC(string, reinterpret_cast<uint8_t*>(path), ioPathBytes - 1) != nullptr;
}
// The path in field 0 of a filename object; false for another receiver or a name that does not convert.
bool receiverPath(oop receiver, char* path) {
    if (!isObjectRef(receiver) || receiver == 0 || !hasPtrs(hdr(receiver)) || hdr(receiver)->dataPtr == 0 ||
        objDataSize(hdr(receiver)) < 4)
        return false;
    return pathFrom(objBody(hdr(receiver))[0], path);
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// True when the path begins with a drive letter and a colon.
bool hasDrive(const char* path) { return isLetter(path[0]) && path[1] == ':'; }
// True when the logical drive of the letter exists.
bool driveExists(char letter) {
    char upper = static_cast<char>(letter & ~0x20);
    return (GetLogicalDrives() >> (upper - 'A')) & 1;
}
// True for "\\" followed by a server and a share and nothing more (a final "\" allowed).
bool isUncShare(const char* path) {
    if (path[0] != '\\' || path[1] != '\\') return false;
    const char* server = path + 2;
    const char* cut = std::strchr(server, '\\');
    if (!cut || cut == server || cut[1] == 0) return false;
    const char* end = std::strchr(cut + 1, '\\');
    return !end || end[1] == 0;
}

// The root of a volume path: "X:\" or "\\server\share\"; false for any other path or a missing drive.
bool volumeRoot(const char* path, char* root) {
    if (hasDrive(path)) {
        if (!driveExists(path[0])) return false;
        root[0] = path[0];
        std::strcpy(root + 1, ":\\");
        return true;
    }
    if (path[0] != '\\' || path[1] != '\\') return false;
    uint32_t n = 2, separators = 0;
    while (path[n] && separators < 2) {
        if (path[n] == '\\') separators++;
        root[n] = path[n];
        n++;
    }
    root[0] = root[1] = '\\';
    if (separators < 2) root[n++] = '\\';
    root[n] = 0;
    return true;
}

// The first directory entry of a name; false when it cannot be listed.
bool findData(const char* path, WIN32_FIND_DATAA* data) {
    HANDLE h = FindFirstFileA(path, data);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return true;
}

uint64_t fileTimeValue(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// The names of the listing gathered so far and the Array they move into.
ObjectHeader* contentsArray = nullptr;
uint32_t contentsIndex = 0;
// Moves one name into the next element of the Array; every name is kept in the list.
int moveNameIntoArray(oop name, int*) {
    storeOop(contentsArray, contentsIndex++, name);
    return 1;
}

}  // namespace

extern "C" {

// 1600: last access, last write, 0 and creation, in seconds since 1901; zeros for a root.
static uint32_t primFileTimes(oop receiver) {
    char path[ioPathBytes];
    if (!receiverPath(receiver, path)) return fail(4, 0);
    uint64_t times[timesWordCount] = {};
    WIN32_FIND_DATAA data;
    if (findData(path, &data)) {
        times[0] = fileTimeValue(data.ftLastAccessTime);
        times[1] = fileTimeValue(data.ftLastWriteTime);
        times[3] = fileTimeValue(data.ftCreationTime);
    } else {
        uint32_t error = GetLastError();
        if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return failOs(error, 0);
    }
    ObjectHeader* bytes = allocObject(sysOop(byteArrayClassOopX), 4 * timesWordCount, flagsBytes, 0);
    if (!bytes) return fail(1, 0);
    fileTimeToSeconds(timesWordCount, times, reinterpret_cast<int32_t*>(objBody(bytes)));
    return oopOf(bytes);
}

// 1601: removes a directory or deletes a file.
static uint32_t primFileDelete(oop receiver) {
    char path[ioPathBytes];
    if (!receiverPath(receiver, path)) return fail(4, 0);
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return failLastError(0);
    BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(path) : DeleteFileA(path);
    return ok ? receiver : failLastError(0);
}

// 1602: whether the name is a directory.
static uint32_t primFileIsDirectory(oop receiver) {
    char path[ioPathBytes];
    if (!receiverPath(receiver, path)) return fail(4, 0);
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return failLastError(0);
    return booleanOf(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// 1603: renames to the name of another filename object of the receiver's class.
static uint32_t primFileRename(oop receiver, oop newName) {
    char path[ioPathBytes], newPath[ioPathBytes];
    if (!receiverPath(receiver, path)) return fail(4, 1);
    if (!isObjectRef(newName) || newName == 0 || classOf(newName) != classOf(receiver)) return fail(3, 1);
    if (!receiverPath(newName, newPath)) return fail(4, 1);
    return MoveFileA(path, newPath) ? receiver : failLastError(1);
}

// 1604: makes the directory.
static uint32_t primDirectoryCreate(oop receiver) {
    char path[ioPathBytes];
    if (!receiverPath(receiver, path)) return fail(4, 0);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateDirectoryA(path, &inherit) ? receiver : failLastError(0);
}

// 1605: the current directory.
static uint32_t primCurrentDirectory(oop) {
    char path[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryA(sizeof path, path);
    if (n == 0) return failLastError(0);
    if (n >= sizeof path) return failOs(ERROR_INSUFFICIENT_BUFFER, 0);
    oop s = newStringFromC(path, n);
    return s ? s : fail(1, 0);
}

// 1606: the file's size; 0 for a name that exists without one.
static uint32_t primFileSize(oop receiver) {
    char path[ioPathBytes];
    if (!receiverPath(receiver, path)) return fail(4, 0);
    WIN32_FIND_DATAA data;
    uint32_t low = 0, high = 0;
    if (findData(path, &data)) {
        low = data.nFileSizeLow;
        high = data.nFileSizeHigh;
    } else {
        uint32_t error = GetLastError();
        if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return failOs(error, 0);
    }
    oop size = unsigned64ToOop(low, high);
    return size ? size : fail(1, 0);
}

// 1607: false for a read-only name or a directory on a CD-ROM drive.
static uint32_t primFileIsWritable(oop receiver) {
    char path[ioPathBytes];
    if (!receiverPath(receiver, path)) return fail(4, 0);
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return failLastError(0);
    if (attributes & FILE_ATTRIBUTE_READONLY) return falseOop();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        char root[4] = {0, ':', '\\', 0};
        if (hasDrive(path)) {
            root[0] = path[0];
        } else {
            char current[MAX_PATH + 1];
            DWORD n = GetCurrentDirectoryA(sizeof current, current);
            if (n == 0 || n >= sizeof current || !hasDrive(current)) return trueOop();
            root[0] = current[0];
        }
        if (GetDriveTypeA(root) == DRIVE_CDROM) return falseOop();
    }
    return trueOop();
}

// 1608: clears (true) or sets (false) the read-only attribute.
static uint32_t primFileSetWritable(oop receiver, oop writable) {
    char path[ioPathBytes];
    if (!receiverPath(receiver, path)) return fail(4, 1);
    if (writable != trueOop() && writable != falseOop()) return fail(3, 1);
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return failLastError(1);
    attributes = writable == trueOop() ? attributes & ~FILE_ATTRIBUTE_READONLY : attributes | FILE_ATTRIBUTE_READONLY;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesA(path, attributes) ? receiver : failLastError(1);
}

// 1609: whether the name exists.
static uint32_t primFileExists(oop receiver) {
    char path[ioPathBytes];
    if (!receiverPath(receiver, path)) return fail(4, 0);
    return booleanOf(GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES);
}

// 1620: the file-system name of a path's volume; "FAT" when the volume cannot be asked.
static uint32_t primVolumeFileSystem(oop, oop pathString) {
    char path[ioPathBytes], root[ioPathBytes + 2];
    if (!pathFrom(pathString, path)) return fail(4, 1);
    if (!volumeRoot(path, root)) return fail(3, 1);
    char fileSystem[MAX_PATH + 1];
    if (!GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, fileSystem, sizeof fileSystem))
        std::strcpy(fileSystem, "FAT");
    oop s = stringOf(fileSystem);
    return s ? s : fail(1, 1);
}

// 1621: the root of every logical drive; a network drive's remote name where the OS can give it.
static uint32_t primLogicalDrives(oop) {
    using GetConnectionFn = DWORD(WINAPI*)(LPCSTR, LPSTR, LPDWORD);
    static GetConnectionFn getConnection = nullptr;
    if (!getConnection && osMajorVersion >= 4) {
        HMODULE mpr = LoadLibraryA("mpr.dll");
        if (mpr) getConnection = reinterpret_cast<GetConnectionFn>(reinterpret_cast<void*>(GetProcAddress(mpr, "WNetGetConnectionA")));
    }
    DWORD drives = GetLogicalDrives();
    uint32_t count = 0;
    for (uint32_t i = 0; i < 26; i++) count += (drives >> i) & 1;
    ObjectHeader* a = allocObject(sysOop(arrayClassOopX), 4 * count, flagsPointers, nilOop());
    if (!a) return fail(1, 0);
    uint32_t k = 0;
    for (uint32_t i = 0; i < 26; i++) {
        if (!((drives >> i) & 1)) continue;
        char root[4] = {static_cast<char>('A' + i), ':', '\\', 0};
        char remote[MAX_PATH + 2];
        const char* name = root;
        if (getConnection && GetDriveTypeA(root) == DRIVE_REMOTE) {
            char device[3] = {root[0], ':', 0};
            DWORD length = MAX_PATH;
            if (getConnection(device, remote, &length) == NO_ERROR) {
                std::strcat(remote, "\\");
                name = remote;
            }
        }
        oop s = stringOf(name);
        if (!s) return fail(1, 0);
        storeOop(a, k++, s);
    }
    return oopOf(a);
}

// 1622: name, maximum name length, 260 and six capability flags of a path's volume.
static uint32_t primVolumeInfo(oop, oop pathString) {
    char path[ioPathBytes], root[ioPathBytes + 2];
    if (!pathFrom(pathString, path)) return fail(4, 1);
    if (!volumeRoot(path, root)) return fail(3, 1);
    char fileSystem[MAX_PATH + 1];
    DWORD maxLength = 0, flags = 0;
    if (!GetVolumeInformationA(root, nullptr, 0, nullptr, &maxLength, &flags, fileSystem, sizeof fileSystem)) {
        std::strcpy(fileSystem, "FAT");
        maxLength = 12;
        flags = 0;
    }
    ObjectHeader* a = allocObject(sysOop(arrayClassOopX), 4 * volumeInfoCount, flagsPointers, nilOop());
    oop name = a ? stringOf(fileSystem) : 0;
    oop length = name ? unsigned32ToOop(maxLength) : 0;
    if (!length) return fail(1, 1);
    storeOop(a, 0, name);
    storeOop(a, 1, length);
    storeOop(a, 2, makeSmallInteger(ioPathBytes));
    static const DWORD flagBits[6] = {FS_CASE_IS_PRESERVED, FS_CASE_SENSITIVE, FS_UNICODE_STORED_ON_DISK,
                                      FS_PERSISTENT_ACLS, FS_VOL_IS_COMPRESSED, FS_FILE_COMPRESSION};
    for (uint32_t i = 0; i < 6; i++) storeOop(a, 3 + i, booleanOf(flags & flagBits[i]));
    return oopOf(a);
}

// 1690: the names of a directory's entries but "." and "..", in the file system's order.
static uint32_t primDirectoryContents(oop receiver) {
    char pattern[patternBytes];
    if (!receiverPath(receiver, pattern)) return fail(4, 0);
    if (hasDrive(pattern) && !driveExists(pattern[0])) return failOs(noSuchDevice, 0);
    size_t n = std::strlen(pattern);
    char last = n ? pattern[n - 1] : 0;
    if (isUncShare(pattern)) {
        if (last != '\\') pattern[n++] = '\\';
    } else if (std::strcmp(pattern, "\\") != 0 && last != ':' && last != '\\') {
        if (last != '.') {
            DWORD attributes = GetFileAttributesA(pattern);
            if (attributes == INVALID_FILE_ATTRIBUTES) return failLastError(0);
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return failOs(notADirectory, 0);
        }
        pattern[n++] = '\\';
    }
    pattern[n++] = '*';
    pattern[n] = 0;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) {
        uint32_t error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) return failOs(error, 0);
        ObjectHeader* empty = allocObject(sysOop(arrayClassOopX), 0, flagsPointers, nilOop());
        return empty ? oopOf(empty) : fail(1, 0);
    }
    oop list = newObjectList();
    bool short_ = list == 0;
    uint32_t error = ERROR_NO_MORE_FILES;
    while (!short_) {
        if (std::strcmp(data.cFileName, ".") != 0 && std::strcmp(data.cFileName, "..") != 0) {
            oop name = stringOf(data.cFileName);
            if (!name || !appendToObjectList(&list, name)) short_ = true;
        }
        if (short_ || !FindNextFileA(find, &data)) break;
    }
    if (!short_) error = GetLastError();
    FindClose(find);
    ObjectHeader* a = nullptr;
    if (!short_ && error == ERROR_NO_MORE_FILES)
        a = allocObject(sysOop(arrayClassOopX), 4 * objectListSize(&list), flagsPointers, nilOop());
    if (a) {
        contentsArray = a;
        contentsIndex = 0;
        enumerateObjectList(&list, moveNameIntoArray, noAction);
        contentsArray = nullptr;
    }
    if (list) freeObjectList(list);
    if (short_) return fail(1, 0);
    if (error != ERROR_NO_MORE_FILES) return failOs(error, 0);
    return a ? oopOf(a) : fail(1, 0);
}

}  // extern "C"

void registerFileSystemPrimitives() {
    registerPrimitive(1600, reinterpret_cast<const void*>(primFileTimes), 0);
    registerPrimitive(1601, reinterpret_cast<const void*>(primFileDelete), 0);
    registerPrimitive(1602, reinterpret_cast<const void*>(primFileIsDirectory), 0);
    registerPrimitive(1603, reinterpret_cast<const void*>(primFileRename), 1);
    registerPrimitive(1604, reinterpret_cast<const void*>(primDirectoryCreate), 0);
    registerPrimitive(1605, reinterpret_cast<const void*>(primCurrentDirectory), 0);
    registerPrimitive(1606, reinterpret_cast<const void*>(primFileSize), 0);
    registerPrimitive(1607, reinterpret_cast<const void*>(primFileIsWritable), 0);
    registerPrimitive(1608, reinterpret_cast<const void*>(primFileSetWritable), 1);
    registerPrimitive(1609, reinterpret_cast<const void*>(primFileExists), 0);
    registerPrimitive(1620, reinterpret_cast<const void*>(primVolumeFileSystem), 1);
    registerPrimitive(1621, reinterpret_cast<const void*>(primLogicalDrives), 0);
    registerPrimitive(1622, reinterpret_cast<const void*>(primVolumeInfo), 1);
    registerPrimitive(1690, reinterpret_cast<const void*>(primDirectoryContents), 0);
}
