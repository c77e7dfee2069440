// Display and debug forms of the bridge's error value, and of the element types it reports.
#include "mlx_error.h"

#include <string>

#include "dtype.h"

namespace parly_mlx {

std::string MlxError::to_string() const {
  return "mlx-c call failed in " + std::string(context) + ": code " + std::to_string(code);
}

std::string MlxError::debug_string() const {
  // The context is put between quotes, so a quote or backslash inside it gets a backslash in
  // front: a"b comes out as a\"b. Other characters, line breaks included, pass through unchanged.
  std::string out = "MlxError { code: " + std::to_string(code) + ", context: \"";
  for (char c : context) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += "\" }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const MlxError& error) {
  return out << error.to_string();
}

std::string_view dtype_name(DType dtype) {
  // Indexed by the numeric code, so the order must follow DType's values: Float32 is 10 and sits
  // at index 10.
  static constexpr std::string_view kNames[] = {
      "Bool",  "Uint8", "Uint16",  "Uint32",  "Uint64",  "Int8",     "Int16",
      "Int32", "Int64", "Float16", "Float32", "Float64", "BFloat16", "Complex64",
  };
  const auto code = dtype_code(dtype);
  // An enum can hold a value cast from an unchecked integer, so 14 gives "Unknown" instead of
  // reading past the table.
  return code >= 0 && code <= 13 ? kNames[code] : std::string_view("Unknown");
}

std::ostream& operator<<(std::ostream& out, DType dtype) {
  return out << dtype_name(dtype);
}

}  // namespace parly_mlx
