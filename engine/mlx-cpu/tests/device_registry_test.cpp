// Libraries and kernels by name: lookups of unknown names fail with a clear text, registration
// refuses duplicates and empty entries, and a kernel carries its declared limits.
#include <gtest/gtest.h>

#include "device/device.h"
#include "device_test_kernels.h"

namespace {

using namespace device_test;

// Results are checked with ASSERT before they are dereferenced or their error is read, since
// either access is valid only in the matching state.
TEST(DeviceRegistry, LookupsOfUnknownNamesFail) {
  // The test library's kernels are not registered at static initialisation, and
  // device.library(kLibrary) below is called directly rather than through the kernel() helper,
  // which would register them itself.
  register_test_kernels();
  auto device = device::system_default_device();

  auto missing_library = device.library("no_such_library");
  ASSERT_FALSE(missing_library);
  EXPECT_EQ(missing_library.error().message, "unknown device library no_such_library");

  auto library = device.library(kLibrary);
  ASSERT_TRUE(library);
  EXPECT_EQ(library->name(), kLibrary);
  auto missing_kernel = library->kernel("no_such_kernel");
  ASSERT_FALSE(missing_kernel);
  EXPECT_EQ(missing_kernel.error().message, std::string("unknown kernel no_such_kernel in device library ") + kLibrary);

  // A kernel of one library is not found through another.
  static const bool registered =
      device::register_kernel("parly_device_test_other", "only_here", [](const device::Dispatch&, device::Size3) {
      }).has_value();
  // The outcome sits in a function-local static, so repeating this test in one process does not
  // register only_here again, which would be refused as a duplicate.
  ASSERT_TRUE(registered);
  auto other = device.library("parly_device_test_other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->kernel("only_here"));
  EXPECT_FALSE(other->kernel(kAppend));
  EXPECT_FALSE(library->kernel("only_here"));
}

TEST(DeviceRegistry, KernelsCarryTheirNamesAndLimits) {
  auto small = kernel(kSmallMax);
  EXPECT_EQ(small.name(), kSmallMax);
  EXPECT_EQ(small.library_name(), kLibrary);
  // 64 is the limit given in KernelOptions at registration; append, checked below, was registered
  // with default options and reports 1024.
  EXPECT_EQ(small.max_total_threads_per_threadgroup(), 64u);
  EXPECT_EQ(small.thread_execution_width(), 32u);
  EXPECT_EQ(kernel(kAppend).max_total_threads_per_threadgroup(), 1024u);

  auto names = device::system_default_device().library(kLibrary)->kernel_names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // count_groups goes in through register_range_kernel, so finding it here shows that range
  // kernels are listed beside the per-threadgroup ones.
  EXPECT_NE(std::find(names.begin(), names.end(), kCountGroups), names.end());
}

TEST(DeviceRegistry, RefusedRegistrations) {
  // The duplicate cases are refused only if append and count_groups already exist, so this has to
  // come first.
  register_test_kernels();
  auto nothing = [](const device::Dispatch&, device::Size3) {};
  struct Case {
    const char* name;
    std::expected<void, device::Error> result;
    std::string error;
  };
  // Every registration is attempted while this array is being built; the loop below only inspects
  // the stored results.
  const Case cases[] = {
      {"duplicate", device::register_kernel(kLibrary, kAppend, nothing),
       std::string("kernel append is already registered in device library ") + kLibrary},
      {"duplicate range kernel",
       device::register_range_kernel(kLibrary, kCountGroups, [](const device::Dispatch&, device::GroupRange) {}),
       std::string("kernel count_groups is already registered in device library ") + kLibrary},
      {"empty library name", device::register_kernel("", "k", nothing),
       "kernel registration needs a library and a kernel name"},
      {"empty kernel name", device::register_kernel(kLibrary, "", nothing),
       "kernel registration needs a library and a kernel name"},
      {"no function", device::register_kernel(kLibrary, "empty", device::ThreadgroupFunction{}),
       "kernel registration of empty has no function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.error);
  }
  // The refused duplicate left the original in place.
  auto queue = new_queue();
  auto log = zeroed(64);
  auto cb = queue.command_buffer();
  // The refused function does nothing, so had it replaced append, log[0] would not be raised and
  // the value 6 would be missing from the entries.
  encode_append(cb, log, 6);
  cb.commit();
  cb.wait_until_completed();
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{6}));
}

}  // namespace
