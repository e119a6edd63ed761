// The reads of the system's small files: what is not a regular file is
// refused by name without being waited on, what is longer than its kind is
// refused without being read to its end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"

namespace vorlan {
namespace {

namespace fs = std::filesystem;

// What one read_regular_file gave: its bytes, "absent", or the error's type and text.
std::string outcome(const fs::path& path, std::size_t limit) {
  try {
    std::optional<std::string> bytes = read_regular_file(path, limit);
    return bytes ? "bytes: " + *bytes : "absent";
  } catch (const Error& e) {
    return std::string(e.type_name()) + ": " + e.what();
  }
}

TEST(SmallFileReads, RefuseByNameWhatIsNotARegularFileOrIsTooLong) {
  TempDir dir("vorlan-fs-");
  const fs::path d = dir.path();
  testing::put_file(d / "short", "abc");
  testing::put_file(d / "eight", "12345678");
  testing::put_file(d / "nine", "123456789");
  fs::create_symlink(d / "short", d / "link-to-short");
  fs::create_symlink("/dev/zero", d / "zero");
  fs::create_directory(d / "dir");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d / "fifo-target").c_str(), 0600), 0);
  fs::create_symlink(d / "fifo-target", d / "link-to-fifo");
  FileDescriptor sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (d / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string p = d.string() + "/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", "absent"},
      {"short", "bytes: abc"},
      {"eight", "bytes: 12345678"},  // exactly the limit
      {"link-to-short", "bytes: abc"},
      {"nine", "FileTooLargeError: " + p + "nine is larger than 8 bytes"},
      {"zero", "NotRegularFileError: " + p + "zero is a character device, not a regular file"},
      {"dir", "NotRegularFileError: " + p + "dir is a directory, not a regular file"},
      {"fifo", "NotRegularFileError: " + p + "fifo is a FIFO, not a regular file"},
      {"link-to-fifo", "NotRegularFileError: " + p + "link-to-fifo is a FIFO, not a regular file"},
      {"sock", "NotRegularFileError: " + p + "sock is a socket, not a regular file"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(testing::without_waiting_on({d / "fifo", d / "fifo-target"}, [&] { return outcome(d / name, 8); }), expected) << name;
}

// A run killed before it cleaned up leaves its scratch directory with an
// owner marker; one whose marker is anything but a short file is left alone,
// and the sweep goes on past it.
TEST(SmallFileReads, OrphanSweepLeavesADirectoryWhoseMarkerIsNoFile) {
  TempDir parent("vorlan-sweep-");
  const fs::path fifo_marked = parent.path() / "vorlan-index-fifo";
  const fs::path long_marked = parent.path() / "vorlan-index-long";
  const fs::path orphan = parent.path() / "vorlan-index-orphan";
  for (const fs::path& p : {fifo_marked, long_marked, orphan}) fs::create_directory(p);
  ASSERT_EQ(::mkfifo((fifo_marked / std::string(OWNER_MARKER)).c_str(), 0600), 0);
  testing::put_file(long_marked / std::string(OWNER_MARKER), "999999999 1\n" + std::string(1 << 20, ' '));
  // A pid no process has (above the kernel's limit).
  testing::put_file(orphan / std::string(OWNER_MARKER), "999999999 1\n");

  EXPECT_EQ(testing::without_waiting_on({fifo_marked / std::string(OWNER_MARKER)},
                    [&] { return sweep_orphaned_dirs(parent.path(), "vorlan-index-"); }),
            1u);
  EXPECT_TRUE(fs::exists(fifo_marked));
  EXPECT_TRUE(fs::exists(long_marked));
  EXPECT_FALSE(fs::exists(orphan));
}

}  // namespace
}  // namespace vorlan
