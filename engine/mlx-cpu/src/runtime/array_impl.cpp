// Buffers, views, layout copies and the handle plumbing shared by every operation.
#include "runtime/array_impl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "runtime/handles.h"
#include "runtime/parallel_runs.h"
#include "runtime/strided.h"

namespace parly::mlxrt {
namespace {

// The data pointer of empty buffers: valid, aligned, never read or written.
alignas(64) std::byte g_empty_storage[64];

}  // namespace

// ---- Buffer ------------------------------------------------------------------------------

std::shared_ptr<Buffer> Buffer::allocate(size_t bytes) {
  // The constructor is private, which std::make_shared cannot reach, so each factory wraps a plain
  // new.
  std::shared_ptr<Buffer> b(new Buffer());
  b->size_ = bytes;
  if (bytes == 0) {
    // The allocator answers zero bytes with null, so empty buffers point at the shared placeholder
    // instead. owned_by_allocator_ stays false, which keeps the destructor from releasing static
    // storage.
    b->data_ = g_empty_storage;
  } else {
    b->data_ = static_cast<std::byte*>(Allocator::instance().allocate(bytes));
    // Set only once the block exists: if allocate() throws, the destructor sees false and releases
    // nothing.
    b->owned_by_allocator_ = true;
  }
  return b;
}

std::shared_ptr<Buffer> Buffer::allocate_zeroed(size_t bytes) {
  auto b = allocate(bytes);
  if (bytes) std::memset(b->data_, 0, bytes);
  return b;
}

std::shared_ptr<Buffer> Buffer::wrap_external(void* data, size_t bytes, void (*dtor)(void*)) {
  // Ownership of the memory passes in with the call, so a refusal must run the deleter here, as no
  // Buffer exists yet to do it. Null with zero bytes is accepted.
  if (!data && bytes > 0) {
    if (dtor) dtor(data);
    fail("[array] external memory of " + std::to_string(bytes) + " bytes at a null address");
  }
  std::shared_ptr<Buffer> b(new Buffer());
  b->size_ = bytes;
  b->external_ = true;
  b->dtor_ = dtor;
  b->data_ = data ? static_cast<std::byte*>(data) : g_empty_storage;
  // Kept apart from data_, which may be the placeholder: a null address wrapped with zero bytes is
  // handed back to the deleter as null.
  b->external_data_ = data;
  return b;
}

std::shared_ptr<Buffer> Buffer::deferred(size_t bytes, Loader loader) {
  std::shared_ptr<Buffer> b(new Buffer());
  b->size_ = bytes;
  // An empty buffer has nothing to read: it keeps the default loaded_ of true and the loader is
  // dropped without being called.
  if (bytes == 0) {
    b->data_ = g_empty_storage;
    return b;
  }
  b->loader_ = std::move(loader);
  // Relaxed is enough because no other thread can hold this buffer before it is returned.
  b->loaded_.store(false, std::memory_order_relaxed);
  return b;
}

Buffer::~Buffer() {
  // A deferred buffer that was never read has neither flag set, so nothing is released for it.
  // size_ must still be the size passed to allocate(), since release() expects the same request
  // size.
  if (owned_by_allocator_) {
    Allocator::instance().release(data_, size_);
  } else if (external_ && dtor_) {
    dtor_(external_data_);
  }
}

bool Buffer::is_materialized() const {
  return loaded_.load(std::memory_order_acquire);
}

void Buffer::materialize() {
  // Double-checked locking: once loaded, callers pay for one atomic load and never touch the
  // mutex. The acquire pairs with the release store at the end, so a thread that sees true also
  // sees data_.
  if (loaded_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(load_mutex_);
  // A thread that waited for the mutex while another one loaded finds the work done here. The
  // mutex already orders the two, so relaxed suffices.
  if (loaded_.load(std::memory_order_relaxed)) return;
  auto* ptr = static_cast<std::byte*>(Allocator::instance().allocate(size_));
  try {
    // The loader fills a local block, and no member changes until it succeeds. After a failure the
    // buffer is still pending with its loader intact, so a later call tries again.
    loader_(ptr, size_);
  } catch (...) {
    Allocator::instance().release(ptr, size_);
    throw;
  }
  data_ = ptr;
  owned_by_allocator_ = true;
  loader_ = nullptr;  // drops what the loader held (the open file)
  // Must stay the last write: readers that skip the mutex rely on data_ and owned_by_allocator_
  // being set before the flag turns true.
  loaded_.store(true, std::memory_order_release);
}

// ---- ArrayImpl ---------------------------------------------------------------------------

size_t ArrayImpl::size() const {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

bool ArrayImpl::is_row_contiguous() const {
  // Walks from the last dimension, tracking the stride a packed layout would have: shape (2,3)
  // needs strides (3,1). Strides of dimensions of size 1 are ignored since they are never stepped
  // along. The offset plays no part, so a slice in the middle of a buffer can qualify.
  int64_t expected = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] == 0) return true;
    if (shape[i] != 1 && strides[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

bool ArrayImpl::is_col_contiguous() const {
  // The mirror walk, first dimension fastest: shape (2,3) needs strides (1,2).
  int64_t expected = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return true;
    if (shape[i] != 1 && strides[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

Strides row_major_strides(std::span<const int> shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    // Shape (2,3,4) gives (12,4,1). A zero dimension counts as 1 so that the strides before it do
    // not collapse to 0: (2,0,4) gives (4,4,1).
    acc *= std::max(shape[i], 1);
  }
  return s;
}

size_t checked_element_count(std::span<const int> shape, size_t itemsize) {
  size_t n = 1;
  // Largest element count whose byte size still fits in int64_t. Comparing against limit / d
  // before multiplying means n itself never wraps.
  const size_t limit = std::numeric_limits<int64_t>::max() / std::max<size_t>(itemsize, 1);
  for (int d : shape) {
    if (d < 0) fail("[array] negative dimension in shape " + shape_to_string(shape));
    // The d != 0 test guards the division. Once a zero dimension makes n 0, later dimensions pass
    // whatever their size, whereas an oversized product ahead of the zero still fails.
    if (d != 0 && n > limit / static_cast<size_t>(d)) {
      fail("[array] shape " + shape_to_string(shape) + " is too large");
    }
    n *= static_cast<size_t>(d);
  }
  return n;
}

ArrayPtr make_array(Shape shape, mlx_dtype dtype) {
  // Comes first because the size computations below rely on dtype_size() of a known code.
  check_dtype(dtype, "array");
  const size_t n = checked_element_count(shape, dtype_size(dtype));
  auto a = std::make_shared<ArrayImpl>();
  a->buffer = Buffer::allocate(n * dtype_size(dtype));
  a->strides = row_major_strides(shape);
  a->shape = std::move(shape);
  a->dtype = dtype;
  return a;
}

ArrayPtr make_zeros(Shape shape, mlx_dtype dtype) {
  auto a = make_array(std::move(shape), dtype);
  if (a->buffer->size()) std::memset(a->buffer->data(), 0, a->buffer->size());
  return a;
}

ArrayPtr make_array_from(const void* data, Shape shape, mlx_dtype dtype) {
  auto a = make_array(std::move(shape), dtype);
  const size_t bytes = a->buffer->size();
  if (bytes) {
    // Null is accepted when the shape holds no elements, as nothing is read then.
    if (!data) fail("[array] null data for a non-empty array");
    std::memcpy(a->buffer->data(), data, bytes);
  }
  return a;
}

ArrayPtr make_view(const ArrayImpl& base, Shape shape, Strides strides, int64_t offset) {
  auto a = std::make_shared<ArrayImpl>();
  a->buffer = base.buffer;
  a->shape = std::move(shape);
  a->strides = std::move(strides);
  // Counted from the start of the buffer, not from base's element 0, so callers add base.offset
  // themselves. Shape, strides and offset are taken as given and must stay within the buffer. The
  // view shares ownership, so the buffer outlives base if needed.
  a->offset = offset;
  a->dtype = base.dtype;
  return a;
}

void copy_to(const ArrayImpl& a, mlx_dtype dtype, void* dst) {
  check_dtype(dtype, "copy");
  // Returns before data() is called, so an empty view does not trigger a deferred load.
  if (a.size() == 0) return;
  // A short row-major source (a norm's weights, a bias) is converted in one loop on the calling
  // thread: the strided walk's bookkeeping would cost more than the copy. Longer ones are mostly
  // rows the other cores just wrote, which the pool fetches faster than one core.
  constexpr int64_t kShortCopy = 4096;
  const bool short_rows = static_cast<int64_t>(a.size()) <= kShortCopy && a.is_row_contiguous();
  const Strides dst_strides = short_rows ? Strides{} : row_major_strides(a.shape);
  visit_dtype(a.dtype, [&]<class S>() {
    // Any deferred load happens here, on the calling thread, before runs are shared out.
    const S* src = a.data<S>();
    visit_dtype(dtype, [&]<class D>() {
      if (short_rows) {
        D* out = static_cast<D*>(dst);
        const int64_t n = static_cast<int64_t>(a.size());
        if constexpr (std::is_same_v<S, D>) {
          std::memcpy(out, src, static_cast<size_t>(n) * sizeof(D));
        } else {
          for (int64_t i = 0; i < n; ++i) out[i] = convert<D>(src[i]);
        }
        return;
      }
      // The destination is walked as a second operand with row-major strides, so runs can be
      // shared out across threads and still land in row-major order.
      D* out = static_cast<D*>(dst);
      // Operand 0 is the source and operand 1 the destination; offs and inner below follow that
      // order.
      const auto layout2 =
          collapse_layout<2>(a.shape, {std::span<const int64_t>(a.strides), std::span<const int64_t>(dst_strides)});
      parallel_runs<2>(layout2, a.size(),
                       [&](const std::array<int64_t, 2>& offs, int64_t n, const std::array<int64_t, 2>& inner) {
                         const S* p = src + offs[0];
                         D* o = out + offs[1];
                         // Only the source step is read: the destination is row-major, so its
                         // inner step is 1. A broadcast source has step 0 and repeats p[0] n
                         // times.
                         const int64_t st = inner[0];
                         if constexpr (std::is_same_v<S, D>) {
                           if (st == 1) {
                             std::memcpy(o, p, static_cast<size_t>(n) * sizeof(D));
                             return;
                           }
                         }
                         if (st == 1) {
                           for (int64_t i = 0; i < n; ++i) o[i] = convert<D>(p[i]);
                         } else {
                           for (int64_t i = 0; i < n; ++i) o[i] = convert<D>(p[i * st]);
                         }
                       });
    });
  });
}

ArrayPtr contiguous_as(const ArrayPtr& a, mlx_dtype dtype) {
  // The result may be the input itself, sharing its buffer and keeping its offset, so callers must
  // not write to it. Loading here makes a read error surface in this call, as it would on the
  // copying path.
  if (a->dtype == dtype && a->is_row_contiguous()) {
    a->materialize();
    return a;
  }
  auto out = make_array(a->shape, dtype);
  copy_to(*a, dtype, out->buffer->data());
  return out;
}

ArrayPtr contiguous(const ArrayPtr& a) {
  return contiguous_as(a, a->dtype);
}

ArrayPtr astype(const ArrayPtr& a, mlx_dtype dtype) {
  return contiguous_as(a, dtype);
}

// ---- handles -----------------------------------------------------------------------------

const ArrayPtr& array_of(mlx_array a) {
  auto* h = static_cast<ArrayHandle*>(a.ctx);
  if (!h || !h->impl) fail("[array] empty array handle");
  // The reference points into the handle: it is valid until the handle is freed, and set_result()
  // on the same handle changes what it refers to.
  return h->impl;
}

ArrayPtr optional_array_of(mlx_array a) {
  auto* h = static_cast<ArrayHandle*>(a.ctx);
  return h ? h->impl : nullptr;
}

void set_result(mlx_array* res, ArrayPtr value) {
  if (!res) fail("[array] null result pointer");
  if (res->ctx) {
    // Copies of the C struct share one ctx, so they all see the new array, while code holding the
    // old ArrayPtr keeps the old one alive. value is a separate reference, so setting a handle to
    // its own array works.
    static_cast<ArrayHandle*>(res->ctx)->impl = std::move(value);
  } else {
    res->ctx = new ArrayHandle{std::move(value)};
  }
}

mlx_array new_handle(ArrayPtr value) {
  return mlx_array{new ArrayHandle{std::move(value)}};
}

const std::vector<ArrayPtr>& arrays_of(mlx_vector_array v) {
  auto* h = static_cast<VectorHandle*>(v.ctx);
  if (!h) fail("[vector] empty vector handle");
  return h->items;
}

void set_result(mlx_vector_array* res, std::vector<ArrayPtr> values) {
  if (!res) fail("[vector] null result pointer");
  if (res->ctx) {
    static_cast<VectorHandle*>(res->ctx)->items = std::move(values);
  } else {
    res->ctx = new VectorHandle{std::move(values)};
  }
}

int normalize_axis(int axis, size_t ndim, const char* op) {
  const int64_t n = static_cast<int64_t>(ndim);
  // Axis -1 of three dimensions becomes 2. The sum is done in 64 bits, so even the smallest int
  // cannot overflow. With ndim 0, every axis fails.
  const int64_t a = axis < 0 ? axis + n : axis;
  if (a < 0 || a >= n) {
    fail(std::string("[") + op + "] axis " + std::to_string(axis) + " is out of bounds for an array with " +
         std::to_string(ndim) + " dimensions");
  }
  return static_cast<int>(a);
}

void check_dtype(mlx_dtype dtype, const char* op) {
  if (!is_valid_dtype(static_cast<int>(dtype))) {
    fail(std::string("[") + op + "] unknown element type code " + std::to_string(static_cast<int>(dtype)));
  }
}

std::string shape_to_string(std::span<const int> shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(shape[i]);
  }
  return s + ")";
}

}  // namespace parly::mlxrt

namespace parly::mlxrt {

Shape broadcast_shapes(std::span<const int> a, std::span<const int> b, const char* op) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    // Shapes are aligned at their last dimension and the shorter one is padded with leading 1s:
    // (3,1) with (4) gives (3,4).
    const int da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1) {
      fail(std::string("[") + op + "] Shapes " + shape_to_string(a) + " and " + shape_to_string(b) +
           " cannot be broadcast.");
    }
    // A 1 yields to the other size even when that is 0, so 1 against 0 gives 0.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

Strides broadcast_strides(const ArrayImpl& a, std::span<const int> to, const char* op) {
  if (a.ndim() > to.size()) {
    fail(std::string("[") + op + "] cannot broadcast shape " + shape_to_string(a.shape) + " to " + shape_to_string(to));
  }
  // Starting from 0 already covers the added leading dimensions and the stretched ones. Shape
  // (3,1) with strides (1,1) seen as (2,3,4) gives (0,1,0).
  Strides out(to.size(), 0);
  const size_t lead = to.size() - a.ndim();
  for (size_t i = 0; i < a.ndim(); ++i) {
    const int d = a.shape[i];
    if (d == to[lead + i]) {
      out[lead + i] = d == 1 ? 0 : a.strides[i];
    } else if (d != 1) {
      fail(std::string("[") + op + "] cannot broadcast shape " + shape_to_string(a.shape) + " to " +
           shape_to_string(to));
    }
  }
  return out;
}

void copy_into(const ArrayImpl& src, const ArrayImpl& dst) {
  // Precedes the empty check so that incompatible shapes fail even when dst has no elements.
  const Strides src_strides = broadcast_strides(src, dst.shape, "copy");
  if (dst.size() == 0) return;
  // The operand order is the reverse of copy_to(): dst is 0 and src is 1.
  const auto layout =
      collapse_layout<2>(dst.shape, {std::span<const int64_t>(dst.strides), std::span<const int64_t>(src_strides)});
  visit_dtype(src.dtype, [&]<class S>() {
    const S* in = src.data<S>();
    visit_dtype(dst.dtype, [&]<class D>() {
      D* out = dst.mutable_data<D>();
      parallel_runs<2>(layout, dst.size(),
                       [&](const std::array<int64_t, 2>& offs, int64_t n, const std::array<int64_t, 2>& inner) {
                         D* o = out + offs[0];
                         const S* p = in + offs[1];
                         // Both steps vary here, since dst may be any view. Its strides must give
                         // each element its own position, because runs may be written by different
                         // threads.
                         const int64_t so = inner[0];
                         const int64_t si = inner[1];
                         if (so == 1 && si == 1) {
                           for (int64_t i = 0; i < n; ++i) o[i] = convert<D>(p[i]);
                         } else {
                           for (int64_t i = 0; i < n; ++i) o[i * so] = convert<D>(p[i * si]);
                         }
                       });
    });
  });
}

}  // namespace parly::mlxrt
