/* The whole C interface of the CPU array runtime. */
#ifndef PARLY_MLX_C_MLX_H
#define PARLY_MLX_C_MLX_H

#include "mlx/c/array.h"
#include "mlx/c/error.h"
#include "mlx/c/fast.h"
#include "mlx/c/io.h"
#include "mlx/c/map.h"
#include "mlx/c/memory.h"
#include "mlx/c/metal.h"
#include "mlx/c/ops.h"
#include "mlx/c/optional.h"
#include "mlx/c/stream.h"
#include "mlx/c/transforms.h"
#include "mlx/c/vector.h"

#endif
