// Dynamic libraries in process: loading, looking up by name, decorated name and ordinal, freeing, and the thunk loader's binding.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntHandles.h"
#include "platpc/ntLibraries.h"

namespace {

// Texts reported through the hook, in call order. The list outlives a single test, so SetUp
// empties it.
std::vector<std::string> messages;

// Records a message instead of showing a box.
void recordMessage(const char* text, const char* title) {
    // A wrong title fails the test without leaving the hook, so the text is still recorded for the
    // later checks.
    EXPECT_STREQ(title, thunkInitErrorTitle);
    messages.push_back(text);
}

// Gives each test fresh test memory, registries and an empty message list. If memory cannot be
// started, SetUp returns before the hook is installed and the test body does not run.
class LibrariesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
        initHandleRegistry();
        messages.clear();
        thunkInitMessageHook = recordMessage;
    }
    // Runs even after a failed assertion, so a binding made by one test cannot reach the next.
    void TearDown() override { unbindThunkLibrary(); }

    // The object's size is the text's length without a terminating zero: "strlen" makes a 6-byte
    // object.
    static oop stringOf(const char* s) {
        ObjectHeader* h = allocObject(sysOop(stringClassOopX), static_cast<uint32_t>(std::strlen(s)), flagsBytes, 0);
        std::memcpy(objBody(h), s, std::strlen(s));
        return oopOf(h);
    }
    // Converts a primitive's integer answer to a 32-bit word for comparison with an address. A
    // refused conversion is recorded as a failure, but the test goes on.
    static uint32_t wordOf(oop x) {
        uint32_t w = 0;
        EXPECT_EQ(oopToCInteger(&w, x, 1, 4), 1);
        return w;
    }
};

TEST_F(LibrariesTest, LoadLookUpAndFree) {
    PrimResult lib = primLibraryLoad(nilOop(), stringOf("msvcrt.dll"));
    ASSERT_EQ(lib.failCode, primSucceeded);
    // GetModuleHandleA adds no reference, so the test has nothing to release for this handle
    // beyond the library it loaded through the primitive.
    HMODULE module = GetModuleHandleA("msvcrt.dll");
    EXPECT_NE(serialForHandle(module, libraryHandleType32), 0u) << "registered to be freed at exit";
    struct Case {
        oop name;
        FARPROC expected;
    } cases[] = {
        {stringOf("strlen"), GetProcAddress(module, "strlen")},
        {stringOf("errno"), GetProcAddress(module, "_errno")},   // found under its decorated name
    };
    for (const Case& c : cases) {
        PrimResult found = primLibraryProcAddress(nilOop(), c.name, lib.value);
        ASSERT_EQ(found.failCode, primSucceeded);
        EXPECT_EQ(wordOf(found.value), addressOf(reinterpret_cast<const void*>(c.expected)));
    }
    // Code 9 reports a failed system call with its error in failParam; the refused arguments below
    // give code 3 instead.
    PrimResult missing = primLibraryProcAddress(nilOop(), stringOf("noSuchFunction"), lib.value);
    EXPECT_EQ(missing.failCode, 9);
    EXPECT_EQ(missing.failParam, static_cast<int32_t>(ERROR_PROC_NOT_FOUND));
    // An ordinal must fit in 16 bits and not be 0: 0x10000 is one above the largest, 65535.
    EXPECT_EQ(primLibraryProcAddress(nilOop(), makeSmallInteger(0x10000), lib.value).failCode, 3);
    EXPECT_EQ(primLibraryProcAddress(nilOop(), makeSmallInteger(0), lib.value).failCode, 3);
    EXPECT_EQ(primLibraryProcAddress(nilOop(), stringOf("strlen"), makeSmallInteger(4)).failCode, 3);
    EXPECT_EQ(primLibraryFree(nilOop(), lib.value).failCode, primSucceeded);
    // Freeing removes the registration, so the same lib.value is refused with 3 by both a second
    // free and a look-up.
    EXPECT_EQ(serialForHandle(module, libraryHandleType32), 0u);
    EXPECT_EQ(primLibraryFree(nilOop(), lib.value).failCode, 3);
    EXPECT_EQ(primLibraryProcAddress(nilOop(), stringOf("strlen"), lib.value).failCode, 3);

    PrimResult absent = primLibraryLoad(nilOop(), stringOf("noSuchLibrary.dll"));
    EXPECT_EQ(absent.failCode, 9);
    EXPECT_EQ(absent.failParam, static_cast<int32_t>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(primLibraryLoad(nilOop(), makeSmallInteger(1)).failCode, 3);
}

TEST_F(LibrariesTest, ThunkLoaderBinding) {
    // Absent: one message naming the library, nothing bound, loads go to LoadLibraryA.
    EXPECT_EQ(bindThunkLibrary(thunkLibraryName, nullptr), 0);
    // Stops here unless there is exactly one message, since the next line indexes the list.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], thunkLibraryName);
    for (FARPROC e : thunkEntries) EXPECT_EQ(e, nullptr);
    PrimResult lib = primLibraryLoad(nilOop(), stringOf("kernel32.dll"));
    ASSERT_EQ(lib.failCode, primSucceeded);
    EXPECT_EQ(primLibraryFree(nilOop(), lib.value).failCode, primSucceeded);

    // A library without the entries: one message per missing entry, in binding order.
    messages.clear();
    // Binding answers 0 although the library exists, and goes on past the first missing entry:
    // message i names entry i.
    EXPECT_EQ(bindThunkLibrary("kernel32.dll", nullptr), 0);
    ASSERT_EQ(messages.size(), static_cast<size_t>(thunkEntryCount));
    for (uint32_t i = 0; i < thunkEntryCount; i++) EXPECT_EQ(messages[i], thunkEntryNames[i]);
}

// A system library's function is bound on first use: the library is loaded then and stays, and
// a missing library or function answers 0.
TEST_F(LibrariesTest, SystemLibraryEntryLoadsTheLibraryOnUse) {
    struct Case {
        const char* library;
        const char* name;
        bool found;
    } cases[] = {
        {"comdlg32.dll", "PrintDlgA", true},
        {"winmm.dll", "timeGetDevCaps", true},
        {"winmm.dll", "PlaySoundA", true},
        {"kernel32.dll", "GetTickCount", true},
        {"winmm.dll", "NoSuchFunction", false},
        {"noSuchLibrary.dll", "PrintDlgA", false},
    };
    for (const Case& c : cases) {
        FARPROC entry = systemLibraryEntry(c.library, c.name);
        // This call never loads a library, so a non-null module shows that systemLibraryEntry left
        // it loaded.
        HMODULE module = GetModuleHandleA(c.library);
        if (!c.found) {
            EXPECT_EQ(entry, nullptr) << c.library << " " << c.name;
            // The module is not checked here: it is null for an absent library, but not for
            // winmm.dll, which lacks just the function.
            continue;
        }
        ASSERT_NE(module, nullptr) << c.library << " stays loaded";
        EXPECT_EQ(entry, GetProcAddress(module, c.name)) << c.library << " " << c.name;
    }
}

}  // namespace
