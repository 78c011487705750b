/*
 * Checks local sockets addressed by pipe names, and the instance lock that lives in the same
 * runtime folder. Names are mapped to socket files, a listener serves such a file, and clients
 * connect by name or by path; bytes then go both ways over the accepted stream. Much of it
 * concerns the edges: files left by a dead server, a listener closing after another took its name,
 * a peer of another user, a full backlog and reads that must end. Most tests run both ends in one
 * thread, which works because the kernel queues a connection until accept takes it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/support/expect.h"
#include "tests/support/pipe_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_world.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::message_of;

class PipeTest : public ::testing::Test {
 protected:
  test::UserWorld dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  fs::path runtime_ = dir_.runtime() / "tovik-pellacor";
};

// Open descriptors, without the one the listing itself used.
std::set<int> open_fds() {
  std::set<int> listed;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) listed.insert(std::stoi(e.path().filename().string()));
  std::set<int> fds;
  for (int fd : listed) {
    // The iterator's own descriptor is in its listing but closed once the loop above ends, so
    // F_GETFD fails for it and it drops out. Testing inside that loop would still find it open.
    if (::fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
  }
  return fds;
}

TEST_F(PipeTest, NamesMapIntoTheRuntimeFolder) {
  EXPECT_EQ(*pipe_socket_path("\\\\.\\pipe\\TovikPellacor.Agent.v1"), runtime_ / "TovikPellacor.Agent.v1");
  EXPECT_EQ(*pipe_socket_path("TovikPellacor.Tool.abc"), runtime_ / "TovikPellacor.Tool.abc");
  // The last name is built with its length, 3, because a plain literal would end at the NUL and
  // become the valid name "a".
  for (std::string bad :
       std::vector<std::string>{"", "\\\\.\\pipe\\", "..", "a/b", "\\\\.\\pipe\\x\\..\\y", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(message_of(pipe_socket_path(bad)), "invalid pipe name: " + bad);
  }
  // A name that does not fit a socket address is refused, not cut.
  EXPECT_EQ(message_of(pipe_socket_path(std::string(120, 'x'))).rfind("socket path too long: ", 0), 0u);
}

TEST_F(PipeTest, ServesPrivateSocketAndKnowsThePeer) {
  auto listener = PipeListener::create("\\\\.\\pipe\\Test.v1");
  ASSERT_TRUE(listener) << listener.error().one_line();
  struct stat st {};
  ASSERT_EQ(::stat(listener->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = connect_pipe("\\\\.\\pipe\\Test.v1");
  ASSERT_TRUE(client) << client.error().one_line();
  auto server = listener->accept();
  ASSERT_TRUE(server);
  auto peer = server->peer_credentials();
  ASSERT_TRUE(peer);
  // Client and server are the same process here, so the peer's credentials must be our own.
  EXPECT_EQ(peer->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(peer->uid, static_cast<uint32_t>(::geteuid()));

  ASSERT_TRUE(client->write_all("hello"));
  // Ends only the client's sending side: the server's loop below gets its 0 and stops, while the
  // connection can still carry "back" the other way.
  ASSERT_TRUE(client->close_write());
  char buffer[16];
  std::string got;
  for (;;) {
    auto n = server->read_some(buffer, sizeof(buffer));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "hello");
  ASSERT_TRUE(server->write_all("back"));
  auto n = client->read_some(buffer, sizeof(buffer));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "back");

  // Closing the listener removes its socket file; clients then find nothing.
  listener->close();
  EXPECT_FALSE(fs::exists(runtime_ / "Test.v1"));
  // The name comes without the pipe prefix this time; both forms map to the same socket file.
  EXPECT_TRUE(connect_pipe("Test.v1").error().has_code(std::errc::no_such_file_or_directory));
}

TEST_F(PipeTest, ClosingAListenerLeavesTheSocketOfALaterServerAlone) {
  auto first = PipeListener::create("R.v1");
  ASSERT_TRUE(first);
  // A later server of the name replaces the file while the first still listens.
  auto second = PipeListener::create("R.v1");
  ASSERT_TRUE(second) << second.error().one_line();
  // The file at the path belongs to the second listener by now. Removing it by name alone would
  // cut that server off, so close must tell whose file it is.
  first->close();
  EXPECT_TRUE(fs::exists(runtime_ / "R.v1"));
  auto client = connect_pipe("R.v1");
  ASSERT_TRUE(client) << client.error().one_line();
  EXPECT_TRUE(second->accept());

  // Nor does it remove another kind of file put in its place.
  auto third = PipeListener::create("R2.v1");
  ASSERT_TRUE(third);
  fs::remove(runtime_ / "R2.v1");
  test::write_file(runtime_ / "R2.v1", "not ours");
  third->close();
  EXPECT_EQ(test::read_file(runtime_ / "R2.v1"), "not ours");
}

TEST_F(PipeTest, WritingToAGoneReaderIsAnErrorNotASignal) {
  test::PipePair c = test::connect_pipe_pair("W.v1");
  ASSERT_TRUE(c.server.is_open());
  c.client.close();
  auto written = c.server.write_all("reply");
  ASSERT_FALSE(written);
  // Reaching this line is part of the test: a SIGPIPE with its default action would have ended the
  // process inside write_all.
  EXPECT_TRUE(written.error().has_code(std::errc::broken_pipe) ||
              written.error().has_code(std::errc::connection_reset));
}

TEST_F(PipeTest, StaleSocketIsRefusedThenReplacedByTheNextServer) {
  {
    // The file is moved aside while the listener goes out of scope, so its cleanup finds nothing
    // at the old path. Moved back, it is a socket file that nobody listens on, which gives
    // "connection refused" and not "no such file".
    auto listener = PipeListener::create("S.v1");
    ASSERT_TRUE(listener);
    // Keep the file as a dead server leaves it.
    fs::rename(listener->path(), runtime_ / "keep");
  }
  fs::rename(runtime_ / "keep", runtime_ / "S.v1");
  EXPECT_TRUE(connect_pipe("S.v1").error().has_code(std::errc::connection_refused));
  auto listener = PipeListener::create("S.v1");
  ASSERT_TRUE(listener) << listener.error().one_line();
  EXPECT_TRUE(connect_pipe("S.v1"));
}

TEST_F(PipeTest, ReadDeadline) {
  test::PipePair pair = test::connect_pipe_pair("D.v1");
  ASSERT_TRUE(pair.server.is_open());
  pair.server.set_read_deadline(std::chrono::steady_clock::now() + 50ms);
  char c;
  auto n = pair.server.read_some(&c, 1);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "receive timed out");
  EXPECT_TRUE(n.error().has_code(std::errc::timed_out));
  // Data that is there is read even at the deadline's edge.
  ASSERT_TRUE(pair.client.write_all("x"));
  // The deadline is a point in time, not a span for each read. The first one has passed by now, so
  // it has to be replaced before another read can wait.
  pair.server.set_read_deadline(std::chrono::steady_clock::now() + 1s);
  n = pair.server.read_some(&c, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

TEST_F(PipeTest, PeerOfAnotherUserIsRefusedAndServingGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto listener = PipeListener::create("U.v1");
  ASSERT_TRUE(listener);
  // Open the way for the other user, so only the credentials check is left.
  fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::replace);
  fs::permissions(dir_.runtime(), fs::perms::all, fs::perm_options::replace);
  fs::permissions(runtime_, fs::perms::all, fs::perm_options::replace);
  fs::permissions(listener->path(), fs::perms::all, fs::perm_options::replace);
  // Starts as an error so that it has a value before the thread assigns it. The test reads it only
  // after the join.
  Result<PipeStream> accepted = Error("not accepted");
  // A single accept call has to outlast the refused peer: it drops that connection and goes on
  // waiting until our own comes.
  std::thread server([&] { accepted = listener->accept(); });

  const std::string path = listener->path();
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root's, the process may not change its
    // group. The exit codes tell the steps apart: 2 for the change of user, 3 for connect, 4 for a
    // read that got data.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    (void)!::send(fd, "x", 1, MSG_NOSIGNAL);
    char c;
    // The server drops this connection: the read sees its end (or a reset).
    _exit(::read(fd, &c, 1) <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Private again before connecting by name, since runtime_dir refuses a folder that is open to
  // other users.
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  auto own = connect_pipe("U.v1");
  // This connection lets the accept in the thread return, so it must come before the join.
  EXPECT_TRUE(own && own->write_all("me"));
  server.join();
  ASSERT_TRUE(accepted) << accepted.error().one_line();
  EXPECT_EQ(accepted->peer_credentials()->uid, 0u);
  char buffer[4];
  auto n = accepted->read_some(buffer, sizeof(buffer));
  ASSERT_TRUE(n);
  // The refused peer sent "x", so "me" shows that the accepted stream is the second connection and
  // that nothing of the first leaked into it.
  EXPECT_EQ(std::string(buffer, *n), "me");
}

TEST_F(PipeTest, InstanceLockIsExclusiveAndEndsWithItsHolder) {
  auto first = InstanceLock::acquire("Local\\Test.v1.Instance");
  ASSERT_TRUE(first) << first.error().one_line();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::exists(runtime_ / "Test.v1.Instance"));
  auto second = InstanceLock::acquire("Local\\Test.v1.Instance");
  ASSERT_TRUE(second);
  // A lock held elsewhere is no error: the call succeeds with an empty optional. Callers have to
  // check both layers, the result and then its value.
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = InstanceLock::acquire("Local\\Test.v1.Instance");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
  EXPECT_EQ(message_of(InstanceLock::acquire("Local\\a/b")), "invalid lock name: Local\\a/b");
}

TEST_F(PipeTest, EveryDescriptorIsCloseOnExec) {
  // Descriptors that were open before are left out, since the test runner may have been started
  // with some that are not close-on-exec.
  const std::set<int> before = open_fds();
  auto lock = InstanceLock::acquire("Local\\Fd.Instance");
  test::PipePair pair = test::connect_pipe_pair("Fd.v1");
  ASSERT_TRUE(lock && pair.server.is_open());
  int checked = 0;
  for (int fd : open_fds()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
    ++checked;
  }
  // The exact count keeps the loop from passing with nothing checked. It changes whenever the lock
  // or the pair opens one descriptor more or fewer.
  EXPECT_EQ(checked, 4);
}

// Connections the listener has not accepted, made until its backlog is full.
std::vector<int> fill_backlog(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  std::vector<int> pending;
  for (int i = 0; i < 1000; ++i) {
    // Without SOCK_NONBLOCK the connect that finds the backlog full would wait for room and hang
    // the test; this way it fails with EAGAIN and ends the loop.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    pending.push_back(fd);
  }
  // The descriptors are open and now the caller's to close.
  return pending;
}

TEST_F(PipeTest, ReadsEndWhenTheWatchedPeerExits) {
  // The connection stays open on our side, as in a process the peer forked.
  test::PipePair pair = test::connect_pipe_pair("Test.peer-exit");
  ASSERT_TRUE(pair.server.is_open());
  test::TempDir dir;
  auto peer = start_in_job(ProcessLaunch{
      .program = "/bin/sh", .arguments = {"-c", "read line"}, .working_directory = dir.path(), .environment = {}});
  ASSERT_TRUE(peer) << peer.error().one_line();
  // From here on a read ends for either of two reasons: the stream's own end, or the exit of this
  // process. The client end stays open throughout, so only the second can end the last read below.
  pair.server.end_with(peer->process);

  char buffer[16];
  ASSERT_TRUE(pair.client.write_all("a"));
  EXPECT_EQ(*pair.server.read_some(buffer, sizeof buffer), 1u);
  // Written before the peer ends, read after: nothing is lost.
  ASSERT_TRUE(pair.client.write_all("bc"));
  peer->job.close();
  ASSERT_TRUE(peer->process.has_exited());
  // Bytes already queued go before the exit: the first read after it still gives the 2 bytes of
  // "bc", and only the next one gives 0.
  EXPECT_EQ(*pair.server.read_some(buffer, sizeof buffer), 2u);
  EXPECT_EQ(std::string(buffer, 2), "bc");
  EXPECT_EQ(*pair.server.read_some(buffer, sizeof buffer), 0u);
}

TEST_F(PipeTest, ConnectByPathFindsTheServerOrFailsAtOnce) {
  auto listener = PipeListener::create("TovikPellacor.Activation.t1");
  ASSERT_TRUE(listener) << listener.error().one_line();
  auto client = connect_pipe_path(listener->path(), 1500ms);
  ASSERT_TRUE(client) << client.error().one_line();
  auto server = listener->accept();
  ASSERT_TRUE(server);
  ASSERT_TRUE(client->write_all("x\n"));
  char byte = 0;
  EXPECT_EQ(*server->read_some(&byte, 1), 1u);
  EXPECT_EQ(byte, 'x');

  // No socket, and a socket file nobody serves: both fail without waiting.
  const fs::path stale = runtime_ / "TovikPellacor.Activation.stale";
  test::make_stale_socket(stale);
  const struct {
    fs::path path;
    std::errc code;
  } missing[] = {{runtime_ / "TovikPellacor.Activation.none", std::errc::no_such_file_or_directory},
                 {stale, std::errc::connection_refused}};
  for (const auto& c : missing) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    auto r = connect_pipe_path(c.path, 1500ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has_code(c.code)) << r.error().one_line();
    // Well below the 1500ms allowed, so a connect that kept retrying on these two errors until its
    // time ran out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
}

TEST_F(PipeTest, ConnectByPathWaitsForABusyServer) {
  auto listener = PipeListener::create("TovikPellacor.Activation.busy");
  ASSERT_TRUE(listener);
  std::vector<int> pending = fill_backlog(listener->path());
  ASSERT_FALSE(pending.empty());

  // Still busy when the wait ends.
  auto start = std::chrono::steady_clock::now();
  auto busy = connect_pipe_path(listener->path(), 300ms);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().has_code(std::errc::resource_unavailable_try_again)) << busy.error().one_line();
  // The lower bound shows that it did wait; 50ms below the 300ms asked for leaves room for how
  // time is measured.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // Room made during the wait lets the connection through.
  std::thread server([&] {
    // The accept comes while the connect below is already waiting. Taking one queued connection
    // frees one place in the backlog, which is enough for it.
    std::this_thread::sleep_for(200ms);
    auto taken = listener->accept();
    EXPECT_TRUE(taken);
  });
  start = std::chrono::steady_clock::now();
  auto later = connect_pipe_path(listener->path(), 5000ms);
  server.join();
  EXPECT_TRUE(later) << later.error().one_line();
  // Under the 5000ms limit by a clear margin: the wait ended when room appeared, not when its time
  // was up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
  for (int fd : pending) ::close(fd);
}

}  // namespace
}  // namespace tovik::platform
