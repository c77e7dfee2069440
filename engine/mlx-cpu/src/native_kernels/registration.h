// The per-file registration functions that register_native_kernels() calls, and the row engine
// the 4-bit kernels share (one run of rows of one or two matrices against one input vector).
#pragma once

#include <cstdint>

namespace parly::native_kernels::detail {

void register_q4_kernels();
void register_embedding_kernels();
void register_vector_kernels();
void register_rope_kernels();
void register_attention_kernels();

// One 4-bit matrix as the row engine reads it: row 0's packed bytes, scales and biases.
struct Q4Operand {
  const uint8_t* bytes = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
};

// Rows [row_begin, row_end) of up to two matrices of the same shape against x. Totals of
// matrix i land in totals[i][r - row_begin].
struct Q4RowsRequest {
  const void* x = nullptr;
  bool half = false;  // x, scales and biases are float16 bits (else float32)
  int64_t in_dim = 0;
  int64_t group_size = 0;
  int chunk = 16;  // elements per lane and block step: 16 (generic) or 32 (group-64 kernels)
  int matrices = 1;
  Q4Operand m[2];
  int64_t row_begin = 0;
  int64_t row_end = 0;
  float* totals[2] = {nullptr, nullptr};
  // Nonzero: the dispatch's serial. Requests with the same key on one thread share x, so the
  // input's layout prepared for the first is reused by the next.
  uint64_t input_key = 0;
};

// Computes the request with the widest vector code the CPU offers; every target gives the same
// bits as the scalar lane arithmetic of q4_rows.h.
void q4_rows(const Q4RowsRequest& request);
// The scalar lane arithmetic alone, for comparison in tests.
void q4_rows_scalar(const Q4RowsRequest& request);

}  // namespace parly::native_kernels::detail
