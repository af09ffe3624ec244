// Test support: the lock every test process holds while it writes settings of the shared profile.
#pragma once
#include <windows.h>

// Held from writing a setting of the profile until it is taken out again. The profile (win.ini)
// is one file for every process of the Wine prefix, and Wine writes it back whole from what it
// last read: two processes writing at once lose one of the writes.
class SharedProfileLock {
public:
    SharedProfileLock() : mutex_(CreateMutexA(nullptr, FALSE, "qrTestSharedProfile"))
    {
        if (mutex_) WaitForSingleObject(mutex_, 30000);
    }
    ~SharedProfileLock()
    {
        if (!mutex_) return;
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    SharedProfileLock(const SharedProfileLock&) = delete;
    SharedProfileLock& operator=(const SharedProfileLock&) = delete;

private:
    HANDLE mutex_;
};
