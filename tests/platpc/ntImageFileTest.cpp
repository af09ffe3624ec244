// Tests of image and snapshot file access: opening, sharing, writing, sizes and replacement.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ext/exInflate.h"
#include "platpc/ntImageFile.h"
#include "platpc/ntMain.h"
#include "support/runEngine.h"
#include "support/sharedProfile.h"

namespace {

// A fresh path in the temporary folder, deleted at the end of the test.
struct TempPath {
  std::string path;
  TempPath() {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "img", 0, name);
    path = name;
  }
  ~TempPath() { DeleteFileA(path.c_str()); }
  const char* c_str() const { return path.c_str(); }
};

// Writes `text` to a new file through the snapshot routines.
void writeFile(const char* name, const std::string& text) {
  uint32_t error = 1;
  ImageHandle h = openImageFile(name, 1, &error);
  ASSERT_GE(h, 0);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(writeImageFile(h, text.data(), text.size(), &error), text.size());
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(closeImageFile(h), 0u);
}

TEST(ImageFile, WriteThenReadBackWithSeekAndSize) {
  TempPath p;
  writeFile(p.c_str(), "0123456789abcdef");
  EXPECT_TRUE(fileSizeIs(p.c_str(), 16));
  EXPECT_FALSE(fileSizeIs(p.c_str(), 15));
  uint32_t error = 0;
  ImageHandle h = openImageFile(p.c_str(), 0, &error);
  ASSERT_GE(h, 0);
  EXPECT_EQ(imageFileOpen, 1);
  EXPECT_EQ(imageFileSize(h), 16);
  char buf[32] = {};
  EXPECT_EQ(readImageFile(h, buf, 4, &error), 4u);
  EXPECT_STREQ(buf, "0123");
  EXPECT_EQ(seekImageFile(h, 10), 10);
  EXPECT_EQ(readImageFile(h, buf, 32, &error), 6u);   // a short count at the end
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  EXPECT_EQ(readImageFile(h, buf, 32, &error), 0u);
  EXPECT_EQ(closeImageFile(h), 0u);
  EXPECT_EQ(imageFileOpen, 0);
}

TEST(ImageFile, FailuresAnswerTheOsError) {
  uint32_t error = 0;
  EXPECT_EQ(openImageFile("C:\\no such folder\\x.im", 0, &error), imageHandleNone);
  EXPECT_EQ(error, uint32_t(ERROR_PATH_NOT_FOUND));
  TempPath p;
  DeleteFileA(p.c_str());
  EXPECT_EQ(openImageFile(p.c_str(), 0, &error), imageHandleNone);
  EXPECT_EQ(error, uint32_t(ERROR_FILE_NOT_FOUND));
  char buf[4];
  EXPECT_EQ(readImageFile(imageHandleNone, buf, 4, &error), 0u);
  EXPECT_NE(error, 0u);
  EXPECT_EQ(writeImageFile(imageHandleNone, buf, 4, &error), 0u);
  EXPECT_NE(error, 0u);
  EXPECT_EQ(seekImageFile(imageHandleNone, 0), -1);
}

TEST(ImageFile, ClosingMarksOnlyClearTheFlag) {
  imageFileOpen = 1;
  EXPECT_EQ(closeImageFile(-1), 0u);
  EXPECT_EQ(imageFileOpen, 0);
  imageFileOpen = 1;
  EXPECT_EQ(closeImageFile(imageHandleResource), 0u);
  EXPECT_EQ(imageFileOpen, 0);
  imageFileOpen = 1;
  EXPECT_EQ(forgetImageFile(), 0u);
  EXPECT_EQ(imageFileOpen, 0);
}

// A snapshot file opened while the image is open closes the image first, and forgets its handle.
TEST(ImageFile, OpeningASnapshotClosesTheImageFile) {
  TempPath image, snapshot;
  writeFile(image.c_str(), "image");
  uint32_t error = 0;
  ImageHandle in = openImageFile(image.c_str(), 0, &error);
  ASSERT_GE(in, 0);
  imageSource = in;
  ImageHandle out = openImageFile(snapshot.c_str(), 1, &error);
  ASSERT_GE(out, 0);
  EXPECT_EQ(imageSource, imageHandleNone);
  EXPECT_EQ(imageFileOpen, 1);                // now for the snapshot
  EXPECT_TRUE(DeleteFileA(image.c_str()));    // nothing holds the image any more
  closeImageFile(out);
}

// The setting goes in a profile section of this process's own: the section named after the test
// executable is read by every test process that opens an image.
TEST(ImageFile, SharingFollowsTheProfileSetting) {
  initModuleNames();
  snprintf(applicationName, sizeof applicationName, "qrImageShareTest%lu", GetCurrentProcessId());
  TempPath p;
  writeFile(p.c_str(), "shared?");
  SharedProfileLock profile;
  for (int shared : {1, 0}) {
    WriteProfileStringA(applicationName, "SnapshotFileShared", shared ? "1" : "0");
    uint32_t error = 0;
    ImageHandle h = openImageFile(p.c_str(), 0, &error);
    ASSERT_GE(h, 0);
    HANDLE second = CreateFileA(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, shared == 1) << shared;
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    closeImageFile(h);
  }
  WriteProfileStringA(applicationName, "SnapshotFileShared", nullptr);
}

TEST(ImageFile, SizesOfMissingFilesDirectoriesAndPatterns) {
  TempPath p;
  writeFile(p.c_str(), std::string(70000, 'x'));
  uint64_t size = 1;
  uint32_t error = 1;
  EXPECT_EQ(fileSize64(p.c_str(), &size, &error), 1);
  EXPECT_EQ(size, 70000u);
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  std::string folder(dir);
  folder.pop_back();   // no trailing backslash
  EXPECT_EQ(fileSize64(folder.c_str(), &size, &error), 0);
  EXPECT_EQ(error, 0u);     // found, but a directory has no size
  EXPECT_FALSE(fileSizeIs(folder.c_str(), 0));
  std::string pattern = folder + "\\img*.tmp";
  EXPECT_EQ(fileSize64(pattern.c_str(), &size, &error), 0);
  EXPECT_FALSE(fileSizeIs(pattern.c_str(), 70000));
  DeleteFileA(p.c_str());
  EXPECT_EQ(fileSize64(p.c_str(), &size, &error), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(error, uint32_t(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fileSizeIs(p.c_str(), 0));
}

TEST(ImageFile, SizeIsComparesAsSigned32Bits) {
  TempPath p;
  writeFile(p.c_str(), "abc");
  EXPECT_TRUE(fileSizeIs(p.c_str(), 3));
  EXPECT_FALSE(fileSizeIs(p.c_str(), int32_t(0x80000003u)));   // sign-extended, never 3
}

// A snapshot written to a temporary file replaces the old image in one step.
TEST(ImageFile, ATemporarySnapshotReplacesTheImage) {
  TempPath image, temp;
  writeFile(image.c_str(), "old image");
  writeFile(temp.c_str(), "new image!");
  ASSERT_TRUE(fileSizeIs(temp.c_str(), 10));
  EXPECT_EQ(replaceImageFile(temp.c_str(), image.c_str()), 0u);
  EXPECT_TRUE(fileSizeIs(image.c_str(), 10));
  uint64_t size;
  uint32_t error;
  EXPECT_EQ(fileSize64(temp.c_str(), &size, &error), 0);
  EXPECT_NE(replaceImageFile(temp.c_str(), image.c_str()), 0u);   // nothing left to move
  EXPECT_TRUE(fileSizeIs(image.c_str(), 10));
  writeFile(temp.c_str(), "abandoned");
  EXPECT_EQ(deleteImageFile(temp.c_str()), 0u);
  EXPECT_NE(deleteImageFile(temp.c_str()), 0u);
}

TEST(ImageFile, NoResourceIsBoundIntoTheTestProgram) {
  findImageResource();
  EXPECT_EQ(imageBound, nullptr);
  const uint8_t* base = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(loadImageResource(&base, &size), 0);
}

}  // namespace

namespace {

// Programs with an image bound into them read it plainly or inflated, from read-only memory.
TEST(BoundImage, ProgramsReadTheImageBoundIntoThem) {
  struct Case { const char* program; DWORD status; const char* says; } cases[] = {
      {"ntImageFileBound_plain.exe", 0,
       "bound image: 4096 body bytes, crc ca5e4b34, compressed 0, resource untouched 1"},
      {"ntImageFileBound_packed.exe", 0,
       "bound image: 4096 body bytes, crc ca5e4b34, compressed 1, resource untouched 1"},
      {"ntImageFileBound_damaged.exe", 0x102,
       "the body of the image bound into the executable could not be read"},
      {"ntImageFileBound_format.exe", 0x24203,
       "Error: the image bound into the executable: image format 10.0 cannot be loaded"},
  };
  for (const Case& c : cases) {
    DWORD status = 0xDEAD;
    std::string output;
    ASSERT_TRUE(runConsoleEngine("", &status, &output, RunOptions{}, c.program)) << c.program;
    EXPECT_EQ(status, c.status) << c.program << "\n" << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << c.program << "\n" << output;
  }
}

}  // namespace
