// Module loading and the operating system's module services on real modules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "host_test_support.h"
#include "modules.h"
#include "vantor.h"

namespace {

// The path is built by a function because the temporary directory exists only once the fixture
// does.
struct LoadFailure {
  const char* what;
  std::string (*makePath)(const std::string& dir);
  int32_t code;
  const char* reasonStart;  // the reason, as far as capacity 64 keeps it
};
void PrintTo(const LoadFailure& failure, std::ostream* out) { *out << failure.what; }

std::string missingFile(const std::string& dir) { return dir + "absent/libnothing.so"; }
std::string textFile(const std::string& dir) {
  std::ofstream notes(dir + "notes.so");
  for (int i = 0; i < 100; ++i) notes << "these are notes, not a module\n";
  return dir + "notes.so";
}
// The directory itself serves as the module path: it exists and can be opened, but reading it as a
// file fails.
std::string folder(const std::string& dir) { return dir; }

class LoadModuleFailure : public ::testing::TestWithParam<LoadFailure> {
 protected:
  hosttest::TempDir dir;
};

TEST_P(LoadModuleFailure, GivesItsCodeAndAReasonCutToCapacity) {
  std::string path = GetParam().makePath(dir.path());
  // At 64 and 40 the expected reasons fit whole, the longest having 37 characters; 8 keeps seven,
  // such as "No such", and 1 leaves room for the terminator only.
  for (int32_t capacity : {64, 40, 8, 1}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    char text[96];
    // The buffer is 32 bytes larger than the largest capacity, and the fill value makes a write
    // past the capacity visible.
    std::memset(text, 0x5A, sizeof text);
    // Starts as a non-null value, so the null check below proves that the failed load cleared the
    // handle.
    ModuleHandle module = reinterpret_cast<ModuleHandle>(0x1);
    SetLastError(0);
    EXPECT_EQ(hostLoadModule(text, capacity, path.c_str(), &module), GetParam().code);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(GetParam().code));
    size_t length = strnlen(text, sizeof text);
    // An ASSERT, so that an unterminated buffer ends the test before std::string(text) would read
    // beyond it.
    ASSERT_LT(length, static_cast<size_t>(capacity)) << "terminated within capacity";
    for (size_t i = static_cast<size_t>(capacity); i < sizeof text; ++i)
      ASSERT_EQ(text[i], 0x5A) << "byte " << i << " past capacity was written";
    // One byte of the capacity belongs to the terminator. Only this prefix is compared, since the
    // loader's message may go on after it.
    std::string expected = std::string(GetParam().reasonStart).substr(0, capacity - 1);
    EXPECT_EQ(std::string(text).substr(0, expected.size()), expected);
    if (capacity == 1) {
      EXPECT_EQ(text[0], '\0');
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LoadModuleFailure,
    ::testing::Values(LoadFailure{"missing", missingFile, ERROR_MODULE_NOT_FOUND, "No such file or directory"},
                      LoadFailure{"text", textFile, ERROR_BAD_EXE_FORMAT, "invalid ELF header"},
                      LoadFailure{"folder", folder, ERROR_BAD_EXE_FORMAT, "cannot read file data: Is a directory"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(LoadModule, ZeroCapacityWritesNothing) {
  char text[4] = {'a', 'b', 'c', 'd'};
  ModuleHandle module = nullptr;
  // With no room for a reason, not even a terminator may be written, yet the error code is still
  // returned.
  EXPECT_EQ(hostLoadModule(text, 0, "/no/such/module.so", &module), ERROR_MODULE_NOT_FOUND);
  EXPECT_EQ(std::string(text, 4), "abcd");
}

TEST(LoadModule, LoadsAModuleWhoseEntryPointsResolveByExactName) {
  char text[40] = "untouched";
  ModuleHandle module = nullptr;
  ASSERT_EQ(hostLoadModule(text, sizeof text, TEST_TASK_MODULE, &module), 0) << text;
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetLastError(), 0u);

  EXPECT_NE(GetProcAddress(module, "Taskstart"), nullptr);
  // Reset before each failing lookup, so the code checked afterwards comes from that call and not
  // from an earlier one.
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, "taskstart"), nullptr) << "names are case-sensitive";
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_PROC_NOT_FOUND));
  SetLastError(0);
  // The module's dependencies export hostPause, but the module itself does not.
  EXPECT_EQ(GetProcAddress(module, "hostPause"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_PROC_NOT_FOUND));
  hostUnloadModule(module);
}

TEST(ModuleServices, NullModuleIsAnInvalidHandle) {
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(nullptr, "Taskstart"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
  char name[16];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(nullptr, name, sizeof name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

TEST(ModuleServices, ModuleFileNameIsCutToSize) {
  ModuleHandle module = nullptr;
  char text[40];
  ASSERT_EQ(hostLoadModule(text, sizeof text, NO_ENTRY_MODULE, &module), 0) << text;
  const std::string full = NO_ENTRY_MODULE;

  char name[512];
  // The returned length leaves out the terminator, and the name is the path exactly as it was
  // given to hostLoadModule.
  EXPECT_EQ(GetModuleFileNameA(module, name, sizeof name), full.size());
  EXPECT_EQ(std::string(name), full);

  char small[16];
  std::memset(small, 0x5A, sizeof small);
  // A size of 10 holds nine characters and the terminator; the result is the 9 characters stored,
  // not the size, and bytes 10 to 15 keep their fill.
  EXPECT_EQ(GetModuleFileNameA(module, small, 10), 9u);
  EXPECT_EQ(std::string(small), full.substr(0, 9));
  for (size_t i = 10; i < sizeof small; ++i) EXPECT_EQ(small[i], 0x5A);
  EXPECT_EQ(GetModuleFileNameA(module, small, 0), 0u);
  hostUnloadModule(module);
}

TEST(ModuleServices, LastErrorBelongsToTheThread) {
  SetLastError(ERROR_PROC_NOT_FOUND);
  // 99 is neither thread's expected value, so the later check for 0 proves that the new thread
  // really read its own, fresh error.
  uint32_t seenByOther = 99;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_BAD_EXE_FORMAT);
  });
  // The join orders the other thread's write to seenByOther before the read below.
  other.join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_PROC_NOT_FOUND));
}

}  // namespace
