// The descriptor owner must close exactly once whoever ends up holding it, and read_exact must
// gather a buffer from several short reads while telling a read error from a file that ended.

#include "common/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/text_file.h"
#include "parly_testing/scratch.h"

#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace {

using parly::common::ErrorKind;
using parly::common::FileDescriptor;
using parly::common::LinkRule;
using parly::common::open_regular_file;
using parly::common::read_exact;
using parly::common::ReadFailure;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = FileDescriptor(fds[0]);
    write_end = FileDescriptor(fds[1]);
  }
  void write(const std::string& bytes) const {
    ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  FileDescriptor read_end;
  FileDescriptor write_end;
};

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileDescriptor, ClosesOnceWhereverItEndsUp) {
  Pipe pipe;
  const int fd = pipe.read_end.get();
  {
    FileDescriptor moved(std::move(pipe.read_end));
    EXPECT_FALSE(pipe.read_end.valid());
    EXPECT_EQ(moved.get(), fd);
    FileDescriptor assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));

  // An explicit close reports success once and leaves nothing for the destructor.
  EXPECT_EQ(pipe.write_end.close(), 0);
  EXPECT_FALSE(pipe.write_end.valid());
  EXPECT_EQ(pipe.write_end.close(), 0);
}

TEST(FileDescriptor, CloseReportsTheErrnoOfAFailedClose) {
  Pipe pipe;
  FileDescriptor stale(pipe.write_end.get());
  ASSERT_EQ(pipe.write_end.close(), 0);
  EXPECT_EQ(stale.close(), EBADF);
}

TEST(ReadExact, GathersShortReads) {
  Pipe pipe;
  // The writer delivers the bytes in pieces, so reads come back short and must be continued.
  std::thread writer([&] {
    pipe.write("abc");
    std::this_thread::yield();
    pipe.write("de");
    pipe.write("fgh");
  });
  std::array<char, 8> out{};
  const auto read = read_exact(pipe.read_end.get(), out);
  writer.join();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::string(out.data(), out.size()), "abcdefgh");
}

TEST(ReadExact, TellsAnEarlyEndFromAReadError) {
  {
    Pipe pipe;
    pipe.write("abc");
    pipe.write_end.close();
    std::array<char, 4> out{};
    const auto read = read_exact(pipe.read_end.get(), out);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().ended_early());
    EXPECT_EQ(read.error().text("short"), "short");
    EXPECT_EQ(read.error().as_error("short").kind(), parly::common::ErrorKind::corrupt);
  }
  {
    Pipe pipe;
    std::array<char, 4> out{};
    // The write end cannot be read from.
    const auto read = read_exact(pipe.write_end.get(), out);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), ReadFailure{EBADF});
    EXPECT_FALSE(read.error().ended_early());
    EXPECT_EQ(read.error().text("short"), "Bad file descriptor");
    EXPECT_EQ(read.error().as_error("short").message(), "Bad file descriptor");
    EXPECT_EQ(read.error().as_error("short").kind(), parly::common::ErrorKind::general);
  }
  {
    // Nothing asked, nothing read: an empty buffer succeeds even at the end of the file.
    Pipe pipe;
    pipe.write_end.close();
    EXPECT_TRUE(read_exact(pipe.read_end.get(), {}).has_value());
  }
}

// A model file that is a FIFO, a device or a folder is refused before any read, and the open of a
// FIFO with no writer does not wait; a link is followed or refused as asked.
TEST(OpenRegularFile, RefusesAnythingButARegularFileWithoutWaiting) {
  parly_testing::TempDir dir;
  namespace fs = std::filesystem;
  std::ofstream(dir / "weights") << "bytes";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "weights", dir / "link-to-weights");
  fs::create_symlink("/dev/zero", dir / "link-to-zero");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  fs::create_directory(dir / "folder");
  struct Case {
    std::string name;
    LinkRule links;
    std::optional<std::string> error;  // none: opened
    ErrorKind kind = ErrorKind::general;
  };
  const Case cases[] = {
      {"weights", LinkRule::refuse, std::nullopt},
      {"link-to-weights", LinkRule::follow, std::nullopt},
      {"link-to-weights", LinkRule::refuse, "is a symbolic link"},
      {"fifo", LinkRule::follow, "not a regular file (a FIFO)"},
      {"link-to-fifo", LinkRule::follow, "not a regular file (a FIFO)"},
      {"link-to-zero", LinkRule::follow, "not a regular file (a character device)"},
      {"folder", LinkRule::follow, "Is a directory"},
      {"missing", LinkRule::follow, "No such file or directory", ErrorKind::not_found},
  };
  for (const auto& c : cases) {
    const auto opened = open_regular_file(dir / c.name, c.links);
    if (!c.error) {
      ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().chain();
      // An ordinary blocking descriptor, read from the start.
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
      std::array<char, 5> out{};
      ASSERT_TRUE(read_exact(opened->get(), out).has_value()) << c.name;
      EXPECT_EQ(std::string(out.data(), out.size()), "bytes");
    } else {
      ASSERT_FALSE(opened.has_value()) << c.name;
      EXPECT_EQ(opened.error().chain(), *c.error) << c.name;
      EXPECT_EQ(opened.error().kind(), c.kind) << c.name;
    }
  }
  // The text reader of model files refuses the same way.
  const auto fifo_text = parly::common::read_regular_text_file(dir / "link-to-zero");
  ASSERT_FALSE(fifo_text.has_value());
  EXPECT_EQ(fifo_text.error().message, "not a regular file (a character device)");
  EXPECT_EQ(parly::common::read_regular_text_file(dir / "weights").value_or(""), "bytes");
}

}  // namespace
