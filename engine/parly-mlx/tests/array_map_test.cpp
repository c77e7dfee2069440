// The name-to-array map that safetensors loading fills: a missing key is an answer (absent), not
// an error, and arrays taken out share the stored data and outlive the map.
#include <optional>

#include "array_test_support.h"

namespace parly_mlx::array_tests {
namespace {

class ArrayMapTest : public ArrayTest {
 protected:
  ArrayMap map = ArrayMap::new_empty();
};

TEST_F(ArrayMapTest, PresentKeyYieldsSharedArray) {
  {
    Array weight = f32({1, 2, 3, 4}, {2, 2});
    ASSERT_TRUE(map.insert("decoder.norm.weight", weight).has_value());
  }  // The map keeps its own reference after the caller's handle is gone.
  auto got = map.get("decoder.norm.weight");
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->shape(), (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(read(**got), (std::vector<float>{1, 2, 3, 4}));

  // A second lookup is a second handle; dropping the first leaves it intact.
  auto again = map.get("decoder.norm.weight");
  got->reset();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(read(**again), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(errors.messages.empty());
}

TEST_F(ArrayMapTest, LookupsThatAreNotErrors) {
  ASSERT_TRUE(map.insert("a", Array::scalar_f32(1)).has_value());
  for (const char* key : {"", "b", "a ", "A", "decoder.layers.0.attention.wq.weight"}) {
    auto got = map.get(key);
    ASSERT_TRUE(got.has_value()) << key << ": " << got.error();
    EXPECT_FALSE(got->has_value()) << key;
  }
  // An empty map answers the same way.
  ArrayMap empty = ArrayMap::new_empty();
  auto got = empty.get("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(errors.messages.empty());
}

TEST_F(ArrayMapTest, KeyWithNulFails) {
  ASSERT_TRUE(map.insert("a", Array::scalar_f32(1)).has_value());
  auto got = map.get(std::string_view("a\0b", 3));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), MlxError::check("ArrayMap::get key"));
  // The text before the NUL byte must not be looked up in its place.
  auto truncated = map.get(std::string_view("a\0", 2));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(errors.messages.empty());
}

TEST_F(ArrayMapTest, MovedMapKeepsEntries) {
  ASSERT_TRUE(map.insert("x", Array::scalar_f32(5)).has_value());
  ArrayMap moved = std::move(map);
  auto got = moved.get("x");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(read(**got), std::vector<float>{5});
}

}  // namespace
}  // namespace parly_mlx::array_tests
