// Vectors of arrays and the two text-keyed maps of the C interface. Containers hold their own
// references to arrays; a lookup hands out a new reference.
#include <cstring>

#include "mlx/c/map.h"
#include "mlx/c/vector.h"
#include "runtime/array_impl.h"
#include "runtime/handles.h"

using namespace parly::mlxrt;

namespace {

// Stored arrays may be empty handles (ctx null); they are kept as null and skipped by eval.
std::vector<ArrayPtr> collect(const mlx_array* data, size_t size) {
  // A null pointer is accepted together with size 0 and gives an empty vector.
  if (size && !data) fail("[vector] null array list");
  std::vector<ArrayPtr> out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) out.push_back(optional_array_of(data[i]));
  return out;
}

// Reports an empty handle by throwing through fail, so callers use it inside guarded, which turns
// the exception into a status.
VectorHandle& vector_of(mlx_vector_array v) {
  auto* h = static_cast<VectorHandle*>(v.ctx);
  if (!h) fail("[vector] empty vector handle");
  return *h;
}

// The handle type cannot be deduced and must be named by the caller. The cast from ctx is
// unchecked, so Handle has to be the type that this kind of map stores.
template <class Handle, class MapType>
Handle& map_of(MapType m) {
  auto* h = static_cast<Handle*>(m.ctx);
  if (!h) fail("[map] empty map handle");
  return *h;
}

// Iterators remember the next key to visit, so entries inserted meanwhile do not invalidate them.
struct ArrayMapIterator {
  // The key handed out last. The search resumes from this text and not from a stored map iterator,
  // and callers receive a pointer into this string.
  std::string current;
  std::string next;
  // Separates a fresh iterator from one standing on the empty string, which is itself a possible
  // key.
  bool started = false;
  // Stays set once the end has been reached, so keys inserted afterwards are not visited by this
  // iterator.
  bool done = false;
};

// Moves to the first key greater than the current one. With keys a and c, inserting b after a was
// returned makes b the next result; a key sorting before the current one is not visited. On
// reaching the end, current keeps its last value.
template <class Items>
typename Items::const_iterator next_entry(const Items& items, ArrayMapIterator& it) {
  auto pos = it.started ? items.upper_bound(it.current) : items.begin();
  it.started = true;
  if (pos == items.end()) {
    it.done = true;
  } else {
    it.current = pos->first;
  }
  return pos;
}

}  // namespace

extern "C" {

// ---- vector ------------------------------------------------------------------------------

mlx_vector_array mlx_vector_array_new(void) {
  return mlx_vector_array{new VectorHandle{}};
}

// Deleting a null ctx does nothing, so freeing an empty handle succeeds.
int mlx_vector_array_free(mlx_vector_array vec) {
  delete static_cast<VectorHandle*>(vec.ctx);
  return 0;
}

int mlx_vector_array_set(mlx_vector_array* vec, const mlx_vector_array src) {
  return guarded([&] { set_result(vec, vector_of(src).items); });
}

// There is no status to return, so a failure shows as a null ctx: guarded catches the error before
// out.ctx is assigned.
mlx_vector_array mlx_vector_array_new_data(const mlx_array* data, size_t size) {
  mlx_vector_array out{nullptr};
  guarded([&] { out.ctx = new VectorHandle{collect(data, size)}; });
  return out;
}

mlx_vector_array mlx_vector_array_new_value(const mlx_array val) {
  // The inner braces build a one-element list, so an empty val gives a vector of size 1 holding
  // null, not an empty vector.
  return mlx_vector_array{new VectorHandle{{optional_array_of(val)}}};
}

int mlx_vector_array_set_data(mlx_vector_array* vec, const mlx_array* data, size_t size) {
  return guarded([&] { set_result(vec, collect(data, size)); });
}

int mlx_vector_array_set_value(mlx_vector_array* vec, const mlx_array val) {
  return guarded([&] { set_result(vec, {optional_array_of(val)}); });
}

int mlx_vector_array_append_data(mlx_vector_array vec, const mlx_array* data, size_t size) {
  return guarded([&] {
    // The new items are collected before the vector is touched, so a null list leaves it
    // unchanged.
    auto items = collect(data, size);
    auto& v = vector_of(vec).items;
    v.insert(v.end(), items.begin(), items.end());
  });
}

int mlx_vector_array_append_value(mlx_vector_array vec, const mlx_array val) {
  return guarded([&] { vector_of(vec).items.push_back(optional_array_of(val)); });
}

// An empty handle counts as size 0 here, whereas the other readers and the appenders report it as
// an error.
size_t mlx_vector_array_size(mlx_vector_array vec) {
  auto* h = static_cast<VectorHandle*>(vec.ctx);
  return h ? h->items.size() : 0;
}

int mlx_vector_array_get(mlx_array* res, const mlx_vector_array vec, size_t idx) {
  return guarded([&] {
    const auto& items = vector_of(vec).items;
    if (idx >= items.size()) {
      fail("[vector] index " + std::to_string(idx) + " out of range for " + std::to_string(items.size()) + " arrays");
    }
    // A null entry takes up an index and counts towards the size, but it cannot be fetched.
    if (!items[idx]) fail("[vector] the array at index " + std::to_string(idx) + " is empty");
    set_result(res, items[idx]);
  });
}

// ---- string to array ---------------------------------------------------------------------

mlx_map_string_to_array mlx_map_string_to_array_new(void) {
  return mlx_map_string_to_array{new ArrayMapHandle{}};
}

int mlx_map_string_to_array_set(mlx_map_string_to_array* map, const mlx_map_string_to_array src) {
  return guarded([&] {
    if (!map) fail("[map] null result pointer");
    // A full copy is taken before the destination changes, so passing the same handle as map and
    // src leaves its contents intact. The copied entries share their arrays with the source.
    auto items = map_of<ArrayMapHandle>(src).items;
    if (map->ctx) {
      static_cast<ArrayMapHandle*>(map->ctx)->items = std::move(items);
    } else {
      map->ctx = new ArrayMapHandle{std::move(items)};
    }
  });
}

int mlx_map_string_to_array_free(mlx_map_string_to_array map) {
  delete static_cast<ArrayMapHandle*>(map.ctx);
  return 0;
}

int mlx_map_string_to_array_insert(mlx_map_string_to_array map, const char* key, const mlx_array value) {
  return guarded([&] {
    if (!key) fail("[map] null key");
    // An existing key has its array replaced; the map then drops its reference to the old one.
    map_of<ArrayMapHandle>(map).items[key] = array_of(value);
  });
}

int mlx_map_string_to_array_get(mlx_array* value, const mlx_map_string_to_array map, const char* key) {
  // A missing key is an answer, not a failure: status 2 and nothing reported.
  auto* h = static_cast<ArrayMapHandle*>(map.ctx);
  // Looked up outside guarded so that a miss leaves no error behind. A null handle or null key
  // falls through to the guarded part, which reports it, and at() below is reached only for a key
  // that was found.
  if (h && key) {
    auto it = h->items.find(key);
    if (it == h->items.end()) return 2;
  }
  return guarded([&] {
    if (!key) fail("[map] null key");
    set_result(value, map_of<ArrayMapHandle>(map).items.at(key));
  });
}

// The iterator stores the map's ctx pointer, not a copy of the entries, so the map handle must
// outlive it.
mlx_map_string_to_array_iterator mlx_map_string_to_array_iterator_new(mlx_map_string_to_array map) {
  return mlx_map_string_to_array_iterator{new ArrayMapIterator{}, map.ctx};
}

// Frees the position only; the map belongs to its own handle.
int mlx_map_string_to_array_iterator_free(mlx_map_string_to_array_iterator it) {
  delete static_cast<ArrayMapIterator*>(it.ctx);
  return 0;
}

// Returns 2 at the end of the map and on every call after that, without reporting an error. The
// key pointer refers to the iterator's own string, so it is good until the next step or until the
// iterator is freed; a caller that needs it longer must copy it.
int mlx_map_string_to_array_iterator_next(const char** key, mlx_array* value, mlx_map_string_to_array_iterator it) {
  auto* state = static_cast<ArrayMapIterator*>(it.ctx);
  auto* map = static_cast<ArrayMapHandle*>(it.map_ctx);
  if (state && map && !state->done) {
    auto pos = next_entry(map->items, *state);
    if (pos == map->items.end()) return 2;
    return guarded([&] {
      if (!key) fail("[map] null key pointer");
      set_result(value, pos->second);
      *key = state->current.c_str();
    });
  }
  // Reached with both pointers set only when the iterator is already done, so what remains below
  // is the null-handle error.
  if (state && map) return 2;
  return guarded([] { fail("[map] empty iterator"); });
}

// ---- string to string --------------------------------------------------------------------

mlx_map_string_to_string mlx_map_string_to_string_new(void) {
  return mlx_map_string_to_string{new StringMapHandle{}};
}

int mlx_map_string_to_string_set(mlx_map_string_to_string* map, const mlx_map_string_to_string src) {
  return guarded([&] {
    if (!map) fail("[map] null result pointer");
    // Copied first for the same reason as in the array map: the source may be the destination.
    auto items = map_of<StringMapHandle>(src).items;
    if (map->ctx) {
      static_cast<StringMapHandle*>(map->ctx)->items = std::move(items);
    } else {
      map->ctx = new StringMapHandle{std::move(items)};
    }
  });
}

int mlx_map_string_to_string_free(mlx_map_string_to_string map) {
  delete static_cast<StringMapHandle*>(map.ctx);
  return 0;
}

int mlx_map_string_to_string_insert(mlx_map_string_to_string map, const char* key, const char* value) {
  return guarded([&] {
    if (!key || !value) fail("[map] null key or value");
    map_of<StringMapHandle>(map).items[key] = value;
  });
}

// Status 2 means the key is missing. On success the pointer refers to the string stored in the
// map, so overwriting that entry or freeing the map ends its validity.
int mlx_map_string_to_string_get(const char** value, const mlx_map_string_to_string map, const char* key) {
  auto* h = static_cast<StringMapHandle*>(map.ctx);
  if (h && key && !h->items.contains(key)) return 2;
  return guarded([&] {
    if (!key || !value) fail("[map] null key or result pointer");
    *value = map_of<StringMapHandle>(map).items.at(key).c_str();
  });
}

// ArrayMapIterator holds only keys and flags, so it serves this map too; next_entry is a template
// over the item container for that reason.
mlx_map_string_to_string_iterator mlx_map_string_to_string_iterator_new(mlx_map_string_to_string map) {
  return mlx_map_string_to_string_iterator{new ArrayMapIterator{}, map.ctx};
}

int mlx_map_string_to_string_iterator_free(mlx_map_string_to_string_iterator it) {
  delete static_cast<ArrayMapIterator*>(it.ctx);
  return 0;
}

// The two results have different lifetimes: the key points into the iterator and changes with the
// next step, while the value points into the map entry.
int mlx_map_string_to_string_iterator_next(const char** key, const char** value, mlx_map_string_to_string_iterator it) {
  auto* state = static_cast<ArrayMapIterator*>(it.ctx);
  auto* map = static_cast<StringMapHandle*>(it.map_ctx);
  if (state && map && !state->done) {
    auto pos = next_entry(map->items, *state);
    if (pos == map->items.end()) return 2;
    return guarded([&] {
      if (!key || !value) fail("[map] null key or value pointer");
      *key = state->current.c_str();
      *value = pos->second.c_str();
    });
  }
  if (state && map) return 2;
  return guarded([] { fail("[map] empty iterator"); });
}

}  // extern "C"
