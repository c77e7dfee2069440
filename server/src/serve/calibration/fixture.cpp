// Locating and loading the calibration fixture. The file is read whole (its digest covers the
// header too) and the WAV is parsed from memory with libsndfile, so the bytes hashed are exactly
// the bytes measured.
#include "serve/calibration/fixture.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "serve/calibration/identity.h"

namespace serve::calibration {
namespace {

namespace fs = std::filesystem;

// Finds the calibration recording, reads it into memory and turns it into checked 16 kHz mono
// PCM16 samples with a digest and an identity. default_calibration_fixture_path gathers the
// candidates and calibration_fixture_path_from chooses among them; load_calibration_fixture reads
// the chosen file and passes its bytes to parse_calibration_fixture. MemoryFile supplies the
// callbacks through which libsndfile reads those bytes, and SoundFile closes the handle on every
// return path. Format checks come before the samples are read, and a fixture is returned only when
// every declared frame was delivered.
std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // On Linux a missing file gives "No such file or directory (os error 2)".
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost, so the read is
      // simply repeated.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error_text(code));
    }
    // Zero bytes means end of file. A read may return less than the buffer holds, so a short one
    // does not end the loop.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// libsndfile reading from a byte string.
struct MemoryFile {
  // Borrowed, not copied: the bytes must outlive every libsndfile call made with this object.
  std::string_view bytes;
  // Stays between 0 and bytes.size(), since seek refuses targets outside that range and read
  // advances only by what it copied.
  sf_count_t position = 0;

  static sf_count_t length(void* self) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(self)->bytes.size()); }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto& f = *static_cast<MemoryFile*>(self);
    // Stays 0 for SEEK_SET. In 1000 bytes, an offset of -44 from SEEK_END gives 956.
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = f.position;
    if (whence == SEEK_END) base = static_cast<sf_count_t>(f.bytes.size());
    const sf_count_t target = base + offset;
    // The end itself is a valid position, where read then returns 0. A refused seek leaves the
    // position as it was.
    if (target < 0 || target > static_cast<sf_count_t>(f.bytes.size())) return -1;
    f.position = target;
    return f.position;
  }
  static sf_count_t read(void* out, sf_count_t count, void* self) {
    auto& f = *static_cast<MemoryFile*>(self);
    const sf_count_t left = static_cast<sf_count_t>(f.bytes.size()) - f.position;
    // Cut to what is left: at position 990 of 1000 bytes, a request for 64 copies 10, and the next
    // one returns 0.
    const sf_count_t n = count < left ? count : left;
    if (n <= 0) return 0;
    std::memcpy(out, f.bytes.data() + f.position, static_cast<std::size_t>(n));
    f.position += n;
    return n;
  }
  // Required by the callback table only; the file is opened for reading.
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* self) { return static_cast<MemoryFile*>(self)->position; }
};

class SoundFile {
 public:
  explicit SoundFile(SNDFILE* file) : file_(file) {}
  ~SoundFile() {
    // The handle is null when opening failed, and then there is nothing to close.
    if (file_) sf_close(file_);
  }
  // A copy would close the same handle a second time.
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  SNDFILE* get() const { return file_; }

 private:
  SNDFILE* file_;
};

// Bits per stored sample of a libsndfile sample format; 0 for coded formats without a fixed width.
unsigned bits_per_sample(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    // The companded formats count by their stored width of 8 bits, not by the wider samples they
    // decode to.
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 32;
    case SF_FORMAT_DOUBLE:
      return 64;
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
      return 4;
    default:
      // Never equal to 16, so an unlisted format fails the PCM16 check.
      return 0;
  }
}

bool is_wav_container(int format) {
  // The format word also carries the sample coding and byte order; the mask leaves the container
  // alone.
  const int container = format & SF_FORMAT_TYPEMASK;
  return container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX || container == SF_FORMAT_RF64;
}

fs::path executable_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Where the link cannot be read, as on a system without /proc, the empty path tells the caller
  // to skip the installed copy.
  return ec ? fs::path() : exe;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined and not its target, so a dangling link counts as present and fails
  // later, when it is opened. A path that cannot be examined counts as absent.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

CalibrationFixtureSummary CalibrationFixture::summary() const {
  return CalibrationFixtureSummary{.id = id,
                                   .sample_rate_hz = sample_rate_hz,
                                   .channels = channels,
                                   .duration_ms = duration_ms,
                                   .audio_sha256 = audio_sha256,
                                   .expected_final_chars = expected_final_chars,
                                   .expected_final_sha256 = expected_final_sha256};
}

ReferenceRecording shipped_reference_recording() {
  // With no transcript facts here, a fixture checked against this reference gets the override id
  // even when its digest matches, because parsing asks for all three values.
  return ReferenceRecording{.audio_sha256 = std::string(kReferenceFixtureSha256),
                            .transcript_chars = std::nullopt,
                            .transcript_sha256 = std::nullopt};
}

std::uint64_t fixture_duration_ms(std::uint64_t samples) {
  // At 16 kHz a millisecond is 16 samples. A partial one is dropped: 16015 samples give 1000 ms.
  return samples / 16;
}

fs::path source_tree_fixture_path() {
#ifdef PARLY_SERVER_SOURCE_DIR
  return fs::path(PARLY_SERVER_SOURCE_DIR) / "resources" / "calibration" / "calibrate.wav";
#else
  // This file sits in <source>/server/src/serve/calibration; the recording in
  // <source>/server/resources/calibration.
  return (fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "resources" / "calibration" / "calibrate.wav")
      .lexically_normal();
#endif
}

std::optional<fs::path> calibration_fixture_path_from(const std::optional<std::string>& variable,
                                                      const std::optional<fs::path>& executable,
                                                      const std::optional<fs::path>& source_copy) {
  // Taken without checking that it exists, so a wrong path shows up as a read error and is not
  // quietly replaced by another copy.
  if (variable) return fs::path(*variable);
  if (executable && !executable->empty()) {
    const fs::path bin = executable->parent_path();
    const fs::path prefix = bin.parent_path();
    // Two levels up from the program must exist as real parents, as for <prefix>/bin/parly-serve.
    if (!bin.empty() && bin != executable->root_path() && !prefix.empty()) {
      // For /usr/bin/parly-serve this is /usr/share/parly/calibration/calibrate.wav. A program
      // directly under the root has no such prefix and goes on to the source copy.
      const fs::path installed = prefix / "share" / "parly" / "calibration" / "calibrate.wav";
      if (entry_exists(installed)) return installed;
    }
  }
  if (source_copy && entry_exists(*source_copy)) return source_copy;
  return std::nullopt;
}

std::optional<fs::path> default_calibration_fixture_path() {
  std::optional<std::string> variable;
  if (const char* value = std::getenv(kFixtureVariable)) variable = value;
  const fs::path exe = executable_path();
  // The choice itself takes its candidates as arguments, so the environment and the program's own
  // path are consulted only in this function.
  return calibration_fixture_path_from(variable, exe.empty() ? std::nullopt : std::optional<fs::path>(exe),
                                       source_tree_fixture_path());
}

std::expected<CalibrationFixture, Error> load_calibration_fixture(const fs::path& path,
                                                                  const ReferenceRecording& reference) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    return std::unexpected(Error(fmt::format("failed reading calibration fixture {}", path.string()), bytes.error()));
  }
  return parse_calibration_fixture(*bytes, path, reference);
}

std::expected<CalibrationFixture, Error> parse_calibration_fixture(std::string_view bytes, const fs::path& path,
                                                                   const ReferenceRecording& reference) {
  CalibrationFixture fixture;
  fixture.audio_sha256 = sha256_hex_bytes(bytes);

  const auto parse_error = [&](std::string cause) {
    return std::unexpected(
        Error(fmt::format("failed parsing calibration fixture {}", path.string()), std::move(cause)));
  };
  // `memory` is declared before `file` and so destroyed after it; libsndfile keeps the pointer and
  // may use it until the handle is closed.
  MemoryFile memory{.bytes = bytes};
  SF_VIRTUAL_IO io{.get_filelen = &MemoryFile::length,
                   .seek = &MemoryFile::seek,
                   .read = &MemoryFile::read,
                   .write = &MemoryFile::write,
                   .tell = &MemoryFile::tell};
  // Zeroed because libsndfile expects an empty format field when opening for reading.
  SF_INFO info{};
  SoundFile file(sf_open_virtual(&io, SFM_READ, &info, &memory));
  // There is no handle to ask after a failed open, so the null argument fetches the library's last
  // open error.
  if (!file.get()) return parse_error(sf_strerror(nullptr));
  // libsndfile also opens other containers, such as AIFF and FLAC, so a successful open does not
  // prove a WAV.
  if (!is_wav_container(info.format)) return parse_error("not a WAV file");

  if (info.samplerate != static_cast<int>(kFixtureSampleRate)) {
    return std::unexpected(
        Error(fmt::format("calibration fixture must be {}Hz, got {}", kFixtureSampleRate, info.samplerate)));
  }
  // The code below relies on this: with one channel a frame is one sample, so the frame count
  // sizes the buffer and the sample count gives the duration.
  if (info.channels != 1) {
    return std::unexpected(Error(fmt::format("calibration fixture must be mono, got {}", info.channels)));
  }
  // sf_readf_short would convert 24-bit or float data to 16 bits without complaint, so other
  // widths are refused before reading.
  if (const unsigned bits = bits_per_sample(info.format); bits != 16) {
    return std::unexpected(Error(fmt::format("calibration fixture must be PCM16, got {} bits per sample", bits)));
  }

  // Cast to size_t, a negative count would become an enormous allocation.
  if (info.frames < 0)
    return std::unexpected(Error("failed reading calibration fixture samples", "negative frame count"));
  fixture.samples.resize(static_cast<std::size_t>(info.frames));
  const sf_count_t read = sf_readf_short(file.get(), fixture.samples.data(), info.frames);
  if (read != info.frames) {
    // A file that just ends early may set no library error; the text "No Error." is then replaced
    // by a cause that says what happened.
    const char* why = sf_strerror(file.get());
    return std::unexpected(Error("failed reading calibration fixture samples",
                                 why && *why && std::string_view(why) != "No Error." ? why : "unexpected end of data"));
  }

  // The reference id and the expected transcript values are set together or not at all, so a
  // fixture with the override id carries no expectations.
  if (fixture.audio_sha256 == reference.audio_sha256 && reference.transcript_chars && reference.transcript_sha256) {
    fixture.id = std::string(kReferenceFixtureId);
    fixture.expected_final_chars = reference.transcript_chars;
    fixture.expected_final_sha256 = reference.transcript_sha256;
  } else {
    fixture.id = std::string(kOverrideFixtureId);
  }
  fixture.sample_rate_hz = kFixtureSampleRate;
  fixture.channels = 1;
  fixture.duration_ms = fixture_duration_ms(fixture.samples.size());
  return fixture;
}

}  // namespace serve::calibration
