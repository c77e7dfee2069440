// Handle lifetimes (shared references, external memory and its deleter), vectors, maps with
// the missing-key status, streams, device availability, evaluation and the error handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime_support.h"

namespace rt_test {
namespace {

// Adds nothing to RuntimeTest. The errors_ recorder and stream_ used by these tests are inherited
// from it.
class RuntimeHandles : public RuntimeTest {};

TEST_F(RuntimeHandles, NewDataCopiesAndDescribesTheArray) {
  std::vector<float> host = {1, 2, 3, 4, 5, 6};
  Arr a = f32(host, {2, 3});
  host[0] = 100;  // the array holds its own copy
  EXPECT_EQ(mlx_array_ndim(a.get()), 2u);
  EXPECT_EQ(mlx_array_size(a.get()), 6u);
  EXPECT_EQ(mlx_array_itemsize(a.get()), 4u);
  EXPECT_EQ(mlx_array_nbytes(a.get()), 24u);
  // A negative axis counts from the end, so -1 means axis 1 here, with length 3.
  EXPECT_EQ(mlx_array_dim(a.get(), -1), 3);
  EXPECT_EQ(mlx_array_dtype(a.get()), MLX_FLOAT32);
  EXPECT_EQ(mlx_array_data_float32(a.get())[0], 1.0f);
  EXPECT_EQ(mlx_array_eval(a.get()), 0);

  // A scalar has no dimensions but still holds one element, since the product of an empty shape is
  // 1.
  Arr s(mlx_array_new_float32(2.5f));
  EXPECT_EQ(mlx_array_ndim(s.get()), 0u);
  EXPECT_EQ(mlx_array_size(s.get()), 1u);
  float item = 0;
  EXPECT_EQ(mlx_array_item_float32(&item, s.get()), 0);
  EXPECT_EQ(item, 2.5f);
  Arr e = f32({}, {0});  // no values: a null data pointer is fine
  EXPECT_EQ(mlx_array_size(e.get()), 0u);
  EXPECT_NE(mlx_array_data_float32(e.get()), nullptr);
}

TEST_F(RuntimeHandles, BadCreationGivesAnEmptyHandle) {
  // Each creation in this test breaks one rule: a negative dimension, null data for a non-empty
  // shape, a dtype value that is refused, and a size that overflows.
  const int neg[] = {2, -3};
  const float v[] = {1, 2};
  Arr a(mlx_array_new_data(v, neg, 2, MLX_FLOAT32));
  EXPECT_TRUE(a.empty());
  const int two[] = {2};
  Arr b(mlx_array_new_data(nullptr, two, 1, MLX_FLOAT32));
  EXPECT_TRUE(b.empty());
  Arr c(mlx_array_new_data(v, two, 1, static_cast<mlx_dtype>(15)));
  EXPECT_TRUE(c.empty());
  // The element count is 2^90, which wraps to 0 in 64-bit arithmetic. A check made after
  // multiplying would see a harmless size, so the overflow has to be caught on the way.
  const int huge[] = {1 << 30, 1 << 30, 1 << 30};
  Arr d(mlx_array_new_data(v, huge, 3, MLX_FLOAT64));
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(errors_.size(), 4u);
}

TEST_F(RuntimeHandles, DataIsHandedOutOnlyForItsOwnType) {
  // Reading an f16 array as float32 would run past its buffer.
  Arr h = typed({1, 2}, {2}, MLX_FLOAT16);
  EXPECT_EQ(mlx_array_data_float32(h.get()), nullptr);
  Arr i = i32({1}, {1});
  EXPECT_EQ(mlx_array_data_float32(i.get()), nullptr);
  EXPECT_NE(mlx_array_data_int32(i.get()), nullptr);
  EXPECT_EQ(mlx_array_data_int32(mlx_array_new()), nullptr);
  float item;
  Arr two = f32({1, 2}, {2});
  // A reversed view starts at the buffer's last element: reading its size from there would
  // run past the buffer, so no pointer is given. A forward slice is fine.
  Arr six = f32({0, 1, 2, 3, 4, 5}, {6});
  // With length 6, start -1 resolves to 5 and stop -7 to -1, one before the first element, so the
  // reversed view covers all six values. The forward slice takes elements 2 to 5.
  const int start = -1, stop = -7, step = -1, fstart = 2, fstop = 6, fstep = 1;
  Arr rev, fwd;
  ASSERT_EQ(mlx_slice(rev.out(), six.get(), &start, 1, &stop, 1, &step, 1, stream_.get()), 0);
  EXPECT_EQ(mlx_array_data_float32(rev.get()), nullptr);
  ASSERT_EQ(mlx_slice(fwd.out(), six.get(), &fstart, 1, &fstop, 1, &fstep, 1, stream_.get()), 0);
  EXPECT_EQ(mlx_array_data_float32(fwd.get()), mlx_array_data_float32(six.get()) + 2);
  EXPECT_TRUE(errors_.empty());  // null is the answer; the caller reports it
  // Reading an item needs exactly one element and this array has two. It is the one call in the
  // test that adds to errors_; the null answers above add nothing.
  EXPECT_NE(mlx_array_item_float32(&item, two.get()), 0);
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(RuntimeHandles, SetSharesAndFreeingOneHandleKeepsTheOther) {
  Arr a = f32({1, 2, 3}, {3});
  Arr b;
  // The two handles now refer to one buffer, which the equal data pointers prove. Nothing is
  // copied.
  ASSERT_EQ(mlx_array_set(b.out(), a.get()), 0);
  EXPECT_EQ(mlx_array_data_float32(a.get()), mlx_array_data_float32(b.get()));
  const float* data = mlx_array_data_float32(b.get());
  // Assigning an empty Arr gives up the handle held by a. The pointer taken through b must stay
  // the same and readable afterwards.
  a = Arr();
  EXPECT_EQ(mlx_array_data_float32(b.get()), data);
  EXPECT_EQ(values(b), (std::vector<double>{1, 2, 3}));
  // Setting from an empty handle is refused.
  EXPECT_NE(mlx_array_set(b.out(), mlx_array_new()), 0);
  EXPECT_EQ(values(b), (std::vector<double>{1, 2, 3}));
}

// Counts releases of external memory. The callback is a plain function that receives just the
// memory pointer, so its results have to live in static members, and a test must reset calls
// before relying on it.
struct Deleter {
  static inline int calls = 0;
  static inline void* last = nullptr;
  static void run(void* p) {
    ++calls;
    last = p;
  }
};

TEST_F(RuntimeHandles, ManagedMemoryIsReleasedByTheLastReference) {
  Deleter::calls = 0;
  alignas(16) static float storage[6] = {1, 2, 3, 4, 5, 6};
  const int shape[] = {2, 3};
  size_t before = 0, after = 0;
  // Active memory is read on both sides of the creation with no other runtime call between, so any
  // difference would come from the managed array itself.
  ASSERT_EQ(mlx_get_active_memory(&before), 0);
  Arr a(mlx_array_new_data_managed(storage, shape, 2, MLX_FLOAT32, &Deleter::run));
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(mlx_get_active_memory(&after), 0);
  EXPECT_EQ(after, before);  // external memory is not the runtime's
  EXPECT_EQ(mlx_array_data_float32(a.get()), storage);
  // The transpose reads the same storage in another order, so it holds a reference of its own.
  // Dropping a must not run the deleter; dropping the view as well must run it exactly once.
  Arr view;
  ASSERT_EQ(mlx_transpose(view.out(), a.get(), stream_.get()), 0);
  a = Arr();
  EXPECT_EQ(Deleter::calls, 0);  // the view still reads it
  EXPECT_EQ(values(view), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  view = Arr();
  EXPECT_EQ(Deleter::calls, 1);
  EXPECT_EQ(Deleter::last, storage);
}

TEST_F(RuntimeHandles, ManagedMemoryIsReleasedWhenRefused) {
  Deleter::calls = 0;
  static float storage[2];
  const int neg[] = {-2};
  Arr a(mlx_array_new_data_managed(storage, neg, 1, MLX_FLOAT32, &Deleter::run));
  EXPECT_TRUE(a.empty());
  // Ownership passes with the call even when creation fails: the deleter has already run, so a
  // caller that also released the memory would free it twice.
  EXPECT_EQ(Deleter::calls, 1);
  // A null deleter means the caller keeps the memory.
  const int two[] = {2};
  Arr b(mlx_array_new_data_managed(storage, two, 1, MLX_FLOAT32, nullptr));
  EXPECT_FALSE(b.empty());
}

TEST_F(RuntimeHandles, VectorsHoldTheirOwnReferences) {
  Arr a = f32({1}, {1});
  Arr b = f32({2}, {1});
  mlx_array both[] = {a.get(), b.get()};
  // The vector starts empty, receives two handles, then a once more, so index 2 is a second
  // reference to the first array.
  Vec v({});
  ASSERT_EQ(mlx_vector_array_set_data(v.out(), both, 2), 0);
  ASSERT_EQ(mlx_vector_array_append_value(v.get(), a.get()), 0);
  EXPECT_EQ(mlx_vector_array_size(v.get()), 3u);
  a = Arr();
  Arr got;
  ASSERT_EQ(mlx_vector_array_get(got.out(), v.get(), 2), 0);
  EXPECT_EQ(values(got), std::vector<double>{1});
  // Index 3 equals the size, one past the last entry. Unlike a missing map key, this is reported
  // to the error handler.
  EXPECT_NE(mlx_vector_array_get(got.out(), v.get(), 3), 0);
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(RuntimeHandles, MapReportsAMissingKeyWithStatusTwo) {
  mlx_map_string_to_array map = mlx_map_string_to_array_new();
  Arr a = f32({1, 2}, {2});
  Arr b = i32({3}, {1});
  ASSERT_EQ(mlx_map_string_to_array_insert(map, "weight", a.get()), 0);
  ASSERT_EQ(mlx_map_string_to_array_insert(map, "bias", b.get()), 0);
  Arr got;
  EXPECT_EQ(mlx_map_string_to_array_get(got.out(), map, "weight"), 0);
  // Equal pointers show that inserting and getting share the buffer rather than copy it.
  EXPECT_EQ(mlx_array_data_float32(got.get()), mlx_array_data_float32(a.get()));
  Arr missing;
  EXPECT_EQ(mlx_map_string_to_array_get(missing.out(), map, "nothing"), 2);
  EXPECT_TRUE(missing.empty());
  EXPECT_TRUE(errors_.empty());  // a missing key is not reported

  // Iteration visits keys in byte order.
  auto it = mlx_map_string_to_array_iterator_new(map);
  const char* key = nullptr;
  Arr value;
  // The comparison happens after the iterator is freed, so the keys are kept as strings instead of
  // pointers. They were inserted as weight, then bias, so the expected result differs from
  // insertion order.
  std::vector<std::string> keys;
  while (mlx_map_string_to_array_iterator_next(&key, value.out(), it) == 0) keys.push_back(key);
  mlx_map_string_to_array_iterator_free(it);
  EXPECT_EQ(keys, (std::vector<std::string>{"bias", "weight"}));

  mlx_map_string_to_array_free(map);
  // The handle taken from the map outlives the map.
  EXPECT_EQ(values(got), (std::vector<double>{1, 2}));
}

TEST_F(RuntimeHandles, StringMapStoresTexts) {
  mlx_map_string_to_string map = mlx_map_string_to_string_new();
  ASSERT_EQ(mlx_map_string_to_string_insert(map, "format", "pt"), 0);
  const char* v = nullptr;
  EXPECT_EQ(mlx_map_string_to_string_get(&v, map, "format"), 0);
  EXPECT_STREQ(v, "pt");
  // Same convention as the array map: status 2 means the key is absent. The text in v is compared
  // before the map is freed.
  EXPECT_EQ(mlx_map_string_to_string_get(&v, map, "other"), 2);
  mlx_map_string_to_string_free(map);
}

TEST_F(RuntimeHandles, StreamsAndDeviceAvailability) {
  mlx_stream gpu = mlx_default_gpu_stream_new();
  mlx_stream cpu = mlx_default_cpu_stream_new();
  EXPECT_EQ(mlx_stream_device_type(gpu), MLX_GPU);
  EXPECT_EQ(mlx_stream_device_type(cpu), MLX_CPU);
  EXPECT_FALSE(mlx_stream_equal(gpu, cpu));
  EXPECT_EQ(mlx_synchronize(gpu), 0);
  Arr a = f32({1}, {1});
  Arr r;
  EXPECT_EQ(mlx_add(r.out(), a.get(), a.get(), gpu), 0);  // the stand-in device computes too
  mlx_stream_free(gpu);
  mlx_stream_free(cpu);

  // The environment belongs to the whole process, so the value is put back at the end. It is
  // copied into a string because changing the variable may invalidate the pointer from getenv;
  // later, old is just tested for null.
  const char* old = std::getenv("PARLY_MLX_SYS_METAL_UNAVAILABLE");
  const std::string saved = old ? old : "";
  bool avail = false;
  struct Case {
    const char* value;
    bool expected;
  };
  // Of these values just "1" turns the device off; unset, "0" and "yes" leave it available. The
  // answer must follow each change, so a result cached from the first call would fail here.
  for (const Case c : {Case{nullptr, true}, Case{"1", false}, Case{"0", true}, Case{"yes", true}}) {
    if (c.value) {
      setenv("PARLY_MLX_SYS_METAL_UNAVAILABLE", c.value, 1);
    } else {
      unsetenv("PARLY_MLX_SYS_METAL_UNAVAILABLE");
    }
    ASSERT_EQ(mlx_metal_is_available(&avail), 0);
    EXPECT_EQ(avail, c.expected) << (c.value ? c.value : "unset");
  }
  if (old) {
    setenv("PARLY_MLX_SYS_METAL_UNAVAILABLE", saved.c_str(), 1);
  } else {
    unsetenv("PARLY_MLX_SYS_METAL_UNAVAILABLE");
  }
  EXPECT_NE(mlx_metal_is_available(nullptr), 0);
}

TEST_F(RuntimeHandles, EvaluationSucceedsForEveryArray) {
  Arr a = f32({1}, {1});
  Vec v({&a});
  Vec none({});
  EXPECT_EQ(mlx_eval(v.get()), 0);
  EXPECT_EQ(mlx_async_eval(v.get()), 0);
  // Evaluating an empty vector succeeds with nothing to do, while an empty array handle is
  // refused.
  EXPECT_EQ(mlx_eval(none.get()), 0);
  EXPECT_NE(mlx_array_eval(mlx_array_new()), 0);
}

TEST_F(RuntimeHandles, ErrorHandlerDataIsReleasedWhenReplaced) {
  // A lambda without captures converts to a function pointer, so the counter must be static. It is
  // zeroed again for repeated runs in one process.
  static int released = 0;
  released = 0;
  int token = 0;
  mlx_set_error_handler([](const char*, void*) {}, &token, [](void*) { ++released; });
  // Replacing the handler runs the release function of the previous data once. It also puts the
  // recorder back, which the message check below depends on.
  mlx_set_error_handler(&RuntimeTest::record, &errors_, nullptr);
  EXPECT_EQ(released, 1);
  // The text is formatted as printf would, then " at file:line" is appended from the first two
  // arguments.
  _mlx_error("shim.cpp", 12, "native check %d failed: %s", 3, "size");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "native check 3 failed: size at shim.cpp:12");
}

// A plain TEST without the fixture, so no recorder is installed and the stream is made locally.
TEST(RuntimeDefaultHandler, PrintsAndExitsWith255) {
  // In this style the child runs the test binary afresh instead of continuing from a bare fork,
  // which matters if the parent already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The report goes to standard output; the child sends it to standard error for the matcher.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Arr a = f32({1, 2, 3}, {3});
        Arr b = f32({1, 2}, {2});
        Arr r;
        Stream s;
        mlx_add(r.out(), a.get(), b.get(), s.get());
      },
      ::testing::ExitedWithCode(255),
      "MLX error: \\[add\\] Shapes \\(3\\) and \\(2\\) cannot be broadcast\\. at .*\\.cpp:[0-9]+");
  // A handler that does nothing goes in first. If passing null failed to restore the default, the
  // child would carry on past the error and not exit with 255.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        mlx_set_error_handler([](const char*, void*) {}, nullptr, nullptr);
        mlx_set_error_handler(nullptr, nullptr, nullptr);  // back to the default
        _mlx_error("x.cpp", 7, "boom");
      },
      ::testing::ExitedWithCode(255), "MLX error: boom at x.cpp:7");
}

}  // namespace
}  // namespace rt_test
