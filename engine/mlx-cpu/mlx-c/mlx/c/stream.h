/* Streams name the device work is queued on. This runtime computes when an operation is called,
 * so both devices run on the CPU and synchronising only has to report success. */
#ifndef PARLY_MLX_C_STREAM_H
#define PARLY_MLX_C_STREAM_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mlx_stream_ {
  void* ctx;
} mlx_stream;

typedef enum mlx_device_type_ { MLX_CPU, MLX_GPU } mlx_device_type;

mlx_stream mlx_stream_new(void);
int mlx_stream_free(mlx_stream stream);
int mlx_stream_set(mlx_stream* stream, const mlx_stream src);
bool mlx_stream_equal(mlx_stream lhs, mlx_stream rhs);
/* The device a stream queues on; MLX_CPU for an empty handle. */
mlx_device_type mlx_stream_device_type(mlx_stream stream);
mlx_stream mlx_default_gpu_stream_new(void);
mlx_stream mlx_default_cpu_stream_new(void);
int mlx_synchronize(mlx_stream stream);

#ifdef __cplusplus
}
#endif

#endif
