/* Error reporting. Every failure inside a call is reported to the installed handler as
 * "<message> at <file>:<line>" before the call returns non-zero. The default handler prints
 * "MLX error: " and that text on standard output and ends the process with status 255. */
#ifndef PARLY_MLX_C_ERROR_H
#define PARLY_MLX_C_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*mlx_error_handler_func)(const char* msg, void* data);

/* Replaces the handler (null restores the default); the previous data is released with the
 * dtor given along with it. */
void mlx_set_error_handler(mlx_error_handler_func handler, void* data, void (*dtor)(void*));

/* Reports a printf-formatted message with its source position through the handler. */
void _mlx_error(const char* file, const int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#define mlx_error(...) _mlx_error(__FILE__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
