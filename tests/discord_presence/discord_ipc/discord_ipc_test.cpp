/*
 * Exercises the Discord IPC client over real Unix sockets, from connecting and shaking hands down
 * to single reads and writes. The Handshake tests place listeners in a temporary folder under the
 * names the client searches, then check what it sent, which error it reports and which socket the
 * record holds afterwards. The SocketCalls tests skip the search and use a connected pair, reading
 * the raw bytes at the far end. Several tests run a second thread or process, so they join or reap
 * it before the assertions that may return early.
 */
#include "discord_presence/discord_ipc/discord_ipc.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "discord_presence/presence_fixture.hpp"
#include "support/fake_discord.hpp"

namespace taloma::discord_ipc {
namespace {

using test::FakeDiscordPeer;
using test::HandshakeReply;
using test::PeerEvent;

// Collects up to n bytes, looping because one recv may return fewer. It stops early at the end of
// the stream or on an error, and the result is cut to what arrived, so a short read shows up as a
// shorter string rather than as zero padding.
std::string read_n(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Owns both ends of a connected stream and closes them on destruction. The constructor throws
// because GoogleTest's ASSERT macros cannot be used in a constructor.
struct SocketPair {
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) throw std::runtime_error("socketpair");
  }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_peer() {
    ::close(fds[1]);
    // Marks the end as closed so the destructor does not close the same number again, which might
    // by then belong to another file.
    fds[1] = -1;
  }
  int ours() const { return fds[0]; }
  int theirs() const { return fds[1]; }
  std::array<int, 2> fds{-1, -1};
};

class Handshake : public ::testing::Test {
 protected:
  discord_test::TempDir dir;
};

TEST_F(Handshake, SendsTheExactHelloAndAcceptsAnyWellFormedReply) {
  // An error frame is still a well-formed reply, so the handshake succeeds with it too.
  for (auto reply : {HandshakeReply::Ready, HandshakeReply::ErrorFrame}) {
    SCOPED_TRACE(static_cast<int>(reply));
    FakeDiscordPeer peer(dir / "discord-ipc-0", reply);
    DiscordIpcSocket record("1180000000000000000");
    ASSERT_TRUE(connect_discord_ipc(record, discord_test::ipc_settings(dir.path())));
    EXPECT_GE(record.socket, 0);
    ASSERT_TRUE(peer.wait_for_frames(1));
    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 1u);
    // The hello goes out with opcode 0, unlike later commands, which use opcode 1.
    EXPECT_EQ(frames[0].opcode, 0u);
    EXPECT_EQ(frames[0].payload, R"({"client_id":"1180000000000000000","v":1})");
  }
}

TEST_F(Handshake, MalformedOrMissingRepliesFailIt) {
  struct Case {
    const char* name;
    HandshakeReply reply;
    std::string text;  // expected start of the error text
  };
  // The cases fail at different stages: parsing the body, reading it, checking its announced
  // length, and waiting for a reply at all. A receive that times out reports EAGAIN, hence that
  // text for Silence.
  const Case cases[] = {
      {"NotJson", HandshakeReply::NotJson, "expected value at line 1 column 1"},
      {"StreamEndsEarly", HandshakeReply::ShortBody, std::string(kUnexpectedEofText)},
      {"LengthOver64KiB", HandshakeReply::HugeLength, std::string(kReplyTooLongText)},
      {"Silence", HandshakeReply::Silence, std::strerror(EAGAIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiscordPeer peer(dir / "discord-ipc-0", c.reply);
    DiscordIpcSocket record("1");
    // The 300 ms time-out is what ends the Silence case, so it also sets how long that case takes.
    auto r = connect_discord_ipc(record, discord_test::ipc_settings(dir.path(), std::chrono::milliseconds(300)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    // The connected socket stays in the record; the next connection replaces it.
    EXPECT_GE(record.socket, 0);
  }
}

// A peer that sends its reply a byte at a time, each well inside the time-out, must not hold the
// caller past it: the time-out bounds the whole reply.
TEST_F(Handshake, APeerDrippingItsReplyIsDroppedAtTheDeadline) {
  const auto path = dir / "discord-ipc-0";
  // A hand-made listener is used because the test must control the timing of single bytes.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  auto addr = detail::unix_address(path.string());
  ASSERT_TRUE(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Written by the peer thread and read here after the join.
  std::atomic<bool> dropped{false};
  std::thread peer([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    // The whole hello, which may come in more than one piece.
    const std::string header = read_n(c, 8);
    if (header.size() == 8) {
      std::uint32_t length = 0;
      std::memcpy(&length, header.data() + 4, 4);
      (void)read_n(c, length);
    }
    // A whole, well-formed reply ("{}"), one byte every 100 ms: a second in all.
    std::string reply(8, '\0');
    // Opcode 1 and body length 2 make 10 bytes with the body. At one byte per 100 ms, a time-out
    // of 300 ms that restarted with each byte would never fire.
    reply[0] = 1;
    reply[4] = 2;
    reply += "{}";
    for (char b : reply) {
      // Once the caller has closed its end, a plain send would raise SIGPIPE and end the test
      // process; with this flag it just fails and the loop stops.
      if (::send(c, &b, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The caller closed its end: nothing more comes. A byte it left unread turns its close into
    // a reset.
    char rest;
    const ssize_t n = ::recv(c, &rest, 1, 0);
    dropped = n == 0 || (n < 0 && errno == ECONNRESET);
    ::close(c);
  });
  // The record lives only inside this lambda, so it is gone before the join. The peer thread's
  // last recv returns only when the caller's end is closed, and a record still holding the socket
  // would leave the join waiting.
  auto r = [&] {
    DiscordIpcSocket record("1");
    return connect_discord_ipc(record, discord_test::ipc_settings(dir.path(), std::chrono::milliseconds(300)));
  }();
  peer.join();
  ::close(listener);
  // Checked only after the join, because returning from the test with a joinable thread would
  // terminate the process.
  ASSERT_FALSE(r) << "the dripped reply was waited for";
  EXPECT_EQ(r.error().text, std::strerror(EAGAIN));
  EXPECT_TRUE(dropped.load());
}

TEST_F(Handshake, NothingListeningKeepsTheOldSocketAndANewConnectionReplacesIt) {
  auto first = std::make_unique<FakeDiscordPeer>(dir / "discord-ipc-0");
  DiscordIpcSocket record("1");
  const auto settings = discord_test::ipc_settings(dir.path());
  ASSERT_TRUE(connect_discord_ipc(record, settings));
  const int held = record.socket;
  first->stop();

  auto failed = connect_discord_ipc(record, settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, kConnectFailedText);
  // A failed search must leave the record as it was, still holding the earlier descriptor.
  EXPECT_EQ(record.socket, held);

  // A socket file nobody listens on any more is skipped like a missing one.
  FakeDiscordPeer second(dir / "discord-ipc-5");
  ASSERT_TRUE(connect_discord_ipc(record, settings));
  // The numbers differ only if the new socket is opened while the old one is still open; the
  // kernel hands out the lowest free descriptor, so closing first could give the same number
  // again.
  EXPECT_NE(record.socket, held);
  EXPECT_EQ(second.connections(), 1);
}

TEST_F(Handshake, ReplacingTheSocketClosesTheOldOne) {
  FakeDiscordPeer peer(dir / "discord-ipc-0");
  DiscordIpcSocket record("1");
  const auto settings = discord_test::ipc_settings(dir.path());
  ASSERT_TRUE(connect_discord_ipc(record, settings));
  ASSERT_TRUE(connect_discord_ipc(record, settings));
  // Connection 0 is the first one. The peer notices its end on its own time, so the test waits for
  // the event instead of checking once.
  EXPECT_TRUE(peer.wait_until([](const auto& events) {
    for (const auto& e : events) {
      if (e.kind == PeerEvent::Kind::ClientEnd && e.connection == 0) return true;
    }
    return false;
  }));
}

// A shared temporary folder lets any user put a socket at a candidate path; it must never get
// the activity.
TEST_F(Handshake, SocketOfAnotherUserIsSkipped) {
  // Only root can switch to another user id. Elsewhere the test is skipped, but under CI it fails,
  // so the check cannot silently drop out there.
  if (::getuid() != 0) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "needs root to listen as another user";
    GTEST_SKIP() << "needs root to listen as another user";
  }
  // The child needs write access to the folder to create its socket there after giving up root.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string foreign = (dir / "discord-ipc-0").string();
  // Built before the fork: the child only makes system calls.
  std::string ready_frame(8, '\0');
  const std::string ready = test::fake_discord_ready().dump();
  ready_frame[0] = 1;
  const auto len = static_cast<std::uint32_t>(ready.size());
  // Writes the length lowest byte first: 300 would become 2C 01 00 00.
  for (int i = 0; i < 4; ++i) ready_frame[4 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  ready_frame += ready;
  sockaddr_un addr = *detail::unix_address(foreign);

  // The child writes a byte here once it is listening, so the parent does not start its search too
  // early.
  int sync[2];
  ASSERT_EQ(::pipe(sync), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(sync[0]);
    // The group is changed first, since after setuid the process no longer has the right to change
    // it. _exit leaves without running the exit handlers copied from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)!::write(sync[1], "r", 1);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[512];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, ready_frame.data(), ready_frame.size());
      (void)!::write(sync[1], "c", 1);
    }
  }
  ::close(sync[1]);
  char flag = 0;
  // The parent has closed its own write end, so if the child exits without writing, this read
  // returns 0 instead of blocking forever.
  const bool listening = ::read(sync[0], &flag, 1) == 1;
  if (!listening) {
    ::waitpid(child, nullptr, 0);
    ::close(sync[0]);
    FAIL() << "the other user could not listen";
  }
  // The foreign socket has the lower number and is tried first, so reaching this peer proves the
  // other one was passed over.
  FakeDiscordPeer ours(dir / "discord-ipc-1");
  DiscordIpcSocket record("1");
  auto r = connect_discord_ipc(record, discord_test::ipc_settings(dir.path()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(sync[0]);
  // The child is killed and reaped before this point, so a failed assertion leaves no process
  // behind.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(ours.connections(), 1);
  EXPECT_TRUE(ours.wait_for_frames(1, 0));
}

TEST(SocketCalls, WithoutASocketEveryCallFailsAndSendsNothing) {
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(socket_write_all(-1, buffer).error().text, kNoSocketText);
  EXPECT_EQ(socket_read_exact(-1, buffer).error().text, kNoSocketText);
  EXPECT_EQ(send_frame(-1, nlohmann::json::object(), kOpFrame).error().text, kNoSocketText);
  EXPECT_EQ(close_ipc_socket(-1).error().text, kNoSocketText);
}

TEST(SocketCalls, FrameHeaderIsLittleEndianAndCountsBytes) {
  SocketPair pair;
  ASSERT_TRUE(send_frame(pair.ours(), nlohmann::json{{"s", "\xc3\xa9\xe2\x82\xac"}}, kOpFrame));
  const std::string payload = "{\"s\":\"\xc3\xa9\xe2\x82\xac\"}";
  // The explicit lengths keep the NUL bytes, which would otherwise end the literals. The payload
  // has 6 bytes before the text, 2 and 3 for its two characters and 2 after, so the length byte is
  // 13.
  const std::string expected = std::string("\x01\0\0\0", 4) + std::string(1, static_cast<char>(payload.size())) +
                               std::string(3, '\0') + payload;
  EXPECT_EQ(read_n(pair.theirs(), expected.size()), expected);
  EXPECT_EQ(payload.size(), 13u);  // 9 characters
}

TEST(SocketCalls, ClosingSendsTheCloseFrameThenShutsDown) {
  SocketPair pair;
  ASSERT_TRUE(close_ipc_socket(pair.ours()));
  // Asking for 64 bytes makes read_n go on to the end of the stream. That shows nothing follows
  // the 10-byte frame, and that the stream was shut down although the descriptor is still open.
  EXPECT_EQ(read_n(pair.theirs(), 64), std::string("\x02\0\0\0\x02\0\0\0{}", 10));
}

TEST(SocketCalls, APeerThatHasGoneFailsWritesAndReadsWithoutEndingTheProcess) {
  SocketPair pair;
  pair.close_peer();
  const std::array<std::uint8_t, 3> bytes{1, 2, 3};
  // Writing to a closed peer raises SIGPIPE by default, which would kill the test here; the call
  // must return EPIPE instead.
  auto w = socket_write_all(pair.ours(), bytes);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, std::strerror(EPIPE));
  std::array<std::uint8_t, 3> buffer{};
  auto r = socket_read_exact(pair.ours(), buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kUnexpectedEofText);
  // With no bytes to send there is nothing to fail, even though the peer has gone.
  EXPECT_TRUE(socket_write_all(pair.ours(), {}));
}

// Atomic because the handler runs on the writer thread while the test reads the count from its
// own.
std::atomic<int> g_interruptions{0};
extern "C" void count_interruption(int) { ++g_interruptions; }

TEST(SocketCalls, AnInterruptedSendIsRepeatedAndTheBytesArriveWhole) {
  struct sigaction action{};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked send returns early
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  SocketPair pair;
  std::vector<std::uint8_t> bytes(4 << 20);
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so index 0 holds 0 and
  // index 256 holds 1. A lost or repeated block therefore changes the result.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  // Not atomic, so it may be read only after the join; done is the flag that can be polled
  // meanwhile.
  IpcStatus outcome;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    outcome = socket_write_all(pair.ours(), bytes);
    done = true;
  });
  // The socket buffer is far smaller than the bytes, so the writer blocks until we read.
  for (int i = 0; i < 20 && !done; ++i) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    // Up to 20 signals go out over about 100 ms before any byte is read, so they hit the writer
    // while it is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string got = read_n(pair.theirs(), bytes.size());
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(outcome) << outcome.error().text;
  // Without this the test could pass with no signal ever delivered.
  EXPECT_GT(g_interruptions.load(), 0);
  EXPECT_EQ(got, std::string(bytes.begin(), bytes.end()));
}

}  // namespace
}  // namespace taloma::discord_ipc
