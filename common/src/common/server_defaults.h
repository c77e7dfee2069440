// Facts every program of the system agrees on: where parly-serve listens unless told otherwise, and
// the one sample rate on the wire (the client records at it, the server resamples uploads to it,
// the model's front end is built for it). The texts are made from the numbers at compile time, so
// each fact is written once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parly::common {

// The loopback interface and port the server binds by default, and the client and the desktop
// application reach it at.
inline constexpr std::string_view kDefaultServerHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultServerPort = 4077;

// Mono 16-bit PCM at this rate is what the client streams and the model hears.
inline constexpr std::uint32_t kSampleRateHz = 16000;

namespace detail {

// A short text assembled at compile time.
struct FixedText {
  std::array<char, 64> chars{};
  std::size_t size = 0;

  constexpr FixedText& append(std::string_view text) {
    for (const char c : text) chars[size++] = c;
    return *this;
  }
  constexpr FixedText& append_number(std::uint32_t value) {
    char digits[10]{};
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) chars[size++] = digits[--n];
    return *this;
  }
  constexpr std::string_view view() const { return {chars.data(), size}; }
};

inline constexpr FixedText kPortText = FixedText{}.append_number(kDefaultServerPort);
inline constexpr FixedText kBaseUrlText = FixedText{}
                                              .append("http://")
                                              .append(kDefaultServerHost)
                                              .append(":")
                                              .append_number(kDefaultServerPort)
                                              .append("/v1");

}  // namespace detail

// "4077", for help texts that show the default.
inline constexpr std::string_view kDefaultServerPortText = detail::kPortText.view();
// "http://127.0.0.1:4077/v1": the API base the client and the application use by default.
inline constexpr std::string_view kDefaultServerBaseUrl = detail::kBaseUrlText.view();

}  // namespace parly::common
