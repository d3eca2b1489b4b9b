// `hello` through HelperClient::send against a bare exchange on a Unix socket (connect, write
// one frame, read one frame, from the calling thread), both with the helper's server in this
// process checking every peer's signature; and against a D-Bus method call to a GDBus service in
// this process over a private bus, the way the desktop's portals are reached.
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/helperside/HelperServer.h"
#include "VelmoraOutside/messages/HelperExchange.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/Timing.h"

// Times four ways of making the same small request: a coroutine send, the blocking sendNow, a bare
// socket exchange and a D-Bus call. The helper's server starts first, then the bus, the service on
// it and the caller's connection, each needing the one before. After a warm-up every round times
// all four in turn, and the median round divided by the request count gives the time per request.
// The daemon's process id and the folder are shared at namespace level, so that early failure and
// normal end release them through the same function.
extern char** environ;

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr int kRequests = 500;
// Odd, so the median is a real sample: index 3 of the seven sorted ones.
constexpr int kRounds = 7;
const Bytes kHello = bytesOf(R"({"hello":{}})");

// What this program started or made, taken away also when it ends early.
pid_t busDaemon = -1;
// Empty until run sets it, which cleanUp takes as nothing to remove.
fs::path folder;

// May run more than once, and does on the normal path: when the bus object is destroyed and again
// at the end of run. Removal errors are swallowed, so the destructor does not throw because of
// them.
void cleanUp() {
  // The test also matters because kill with -1 would signal every process this user may signal.
  if (busDaemon > 0) {
    ::kill(busDaemon, SIGKILL);
    ::waitpid(busDaemon, nullptr, 0);
    // Keeps a later call from signalling an id the system may have given to another process.
    busDaemon = -1;
  }
  std::error_code ignored;
  if (!folder.empty()) fs::remove_all(folder, ignored);
}

// std::exit does not unwind the stack, so the destructor of a local BusDaemon would not run; the
// cleanup is therefore called by hand.
void fail(const char* what) {
  std::fprintf(stderr, "HelperClientBench: %s\n", what);
  cleanUp();
  std::exit(1);
}

// One exchange of the encoded hello, as the client makes it but with no threads, encoding or
// decoding of its own.
void bareExchange(const std::string& socketPath) {
  if (!HelperExchange::exchange(socketPath, kHello, 30).reply) fail("bare exchange");
}

// `count` sends, one after another from one coroutine on an event loop of this thread.
void sendsThroughClient(const HelperClient& client, int count) {
  asio::io_context loop;
  // Stays false unless the coroutine returns true. If it throws, the completion handler gets a
  // default value, false, and the exception ends as an ordinary failure.
  bool ok = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < count; ++i) {
          // Built anew for each pass, because the send moves it away.
          HelperRequest hello{HelperRequest::Hello{}};
          auto reply = co_await client.send(std::move(hello), 30);
          if (!reply || !reply->version) co_return false;
        }
        co_return true;
      },
      [&](std::exception_ptr, bool all) { ok = all; });
  // Blocks until the coroutine has finished, which keeps the references it captured valid.
  loop.run();
  if (!ok) fail("a send through HelperClient failed");
}

// A private bus daemon, stopped with the object.
class BusDaemon {
 public:
  explicit BusDaemon(const fs::path& where) {
    const std::string socket = (where / "bus").string();
    // The stream closes at the end of the statement, so the daemon reads a complete file. The rule
    // on owning names is what lets HelloService obtain its name.
    std::ofstream(where / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    const std::string config = "--config-file=" + (where / "bus.conf").string();
    // Without forking, the daemon stays the direct child, and the id from the spawn is the one
    // cleanUp must kill and reap.
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The id goes straight into the shared variable, so any later failure also stops the daemon.
    if (::posix_spawn(&busDaemon, "/usr/bin/dbus-daemon", &actions, nullptr,
                      const_cast<char* const*>(argv), environ) != 0) {
      fail("dbus-daemon did not start");
    }
    posix_spawn_file_actions_destroy(&actions);
    // The socket file appears before the daemon listens on it: wait until it accepts.
    const auto accepts = [&] {
      UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const auto at = LocalSocket::address(socket);
      return at && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*at), sizeof *at) == 0;
    };
    // Waits about five seconds at most, 500 tries with 10 ms between them. If the daemon still
    // does not accept, construction goes on and connectTo reports the failure.
    for (int i = 0; i < 500 && !accepts(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    address_ = "unix:path=" + socket;
  }
  // This removes the whole folder too, with the helper's socket in it, so the object must outlive
  // all requests to either server.
  ~BusDaemon() { cleanUp(); }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
};

// Returns a new connection that the caller must close and unreference. The message bus flag makes
// GLib register with the bus, without which no calls could be routed through it.
GDBusConnection* connectTo(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "HelperClientBench: %s: %s\n", address.c_str(), error->message);
    fail("no connection to the private bus");
  }
  return connection;
}

// Returning the value uses up both the invocation and the floating variant, so nothing is released
// here.
void answerHello(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "1.0"));
}

// A service in this process, answering Hello() on its own thread and main context.
class HelloService {
 public:
  // Returns only once the name is owned and the loop exists, so a caller can send at once. The
  // thread starts in the body, after all members are initialised.
  explicit HelloService(const std::string& address) {
    thread_ = std::thread([this, address] {
      GMainContext* context = g_main_context_new();
      // GLib delivers calls on a registered object to the context that is thread default at
      // registration, so this push must come first.
      g_main_context_push_thread_default(context);
      GDBusConnection* connection = connectTo(address);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='dev.velmora.Bench'><method name='Hello'>"
          "<arg type='s' direction='out'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {answerHello, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/dev/velmora/Bench", node->interfaces[0],
                                        &vtable, nullptr, nullptr, nullptr);
      // The object is registered before the name is requested, so the first call to reach the name
      // already finds it.
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "dev.velmora.Bench", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned == nullptr) fail("the bench service got no name");
      g_variant_unref(owned);
      loop_ = g_main_loop_new(context, FALSE);
      // Set after the loop pointer is stored, so the thread released by the wait, and later the
      // destructor, sees a valid loop.
      ready_.test_and_set();
      ready_.notify_all();
      g_main_loop_run(loop_);
      // Teardown happens on the thread that made these objects, after the loop has been told to
      // quit.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      g_dbus_node_info_unref(node);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    ready_.wait(false);
  }
  // Quit must precede join, as the thread stays in its loop until told to leave.
  ~HelloService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic_flag ready_;
};

void dbusHellos(GDBusConnection* client, int count) {
  for (int i = 0; i < count; ++i) {
    // Blocks for each answer, so requests never overlap. A reply of any type other than one string
    // counts as an error and gives null.
    GVariant* reply = g_dbus_connection_call_sync(
        client, "dev.velmora.Bench", "/dev/velmora/Bench", "dev.velmora.Bench", "Hello", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) fail("a D-Bus call failed");
    g_variant_unref(reply);
  }
}

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The steady clock does not jump when the system time is adjusted.
double secondsOf(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int run() {
  // The process id keeps runs at the same time in separate folders.
  folder = fs::temp_directory_path() / ("velmora-client-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string socketPath = (folder / "helper.sock").string();
  HelperServer server(socketPath, "1.0", /*checksPeers=*/true);
  if (!server.start()) fail("the helper's server did not start");
  const HelperClient client(socketPath, /*launches=*/false, /*checksPeer=*/true);

  {
    BusDaemon bus(folder);
    HelloService service(bus.address());
    GDBusConnection* caller = connectTo(bus.address());

    // Warm up every road, then alternate them round by round so that a busy moment of the
    // machine hits all alike.
    sendsThroughClient(client, 50);
    for (int i = 0; i < 50; ++i)
      bareExchange(socketPath);
    dbusHellos(caller, 50);
    std::vector<double> clientTimes, bareTimes, dbusTimes, nowTimes;
    for (int round = 0; round < kRounds; ++round) {
      clientTimes.push_back(secondsOf([&] { sendsThroughClient(client, kRequests); }));
      bareTimes.push_back(secondsOf([&] {
        for (int i = 0; i < kRequests; ++i)
          bareExchange(socketPath);
      }));
      dbusTimes.push_back(secondsOf([&] { dbusHellos(caller, kRequests); }));
      // These times are only printed below; they take no part in the reported comparisons.
      nowTimes.push_back(secondsOf([&] {
        for (int i = 0; i < kRequests; ++i)
          if (!client.sendNow(HelperRequest{HelperRequest::Hello{}}, 30)) fail("sendNow");
      }));
    }
    // A median round of 0.05 s over 500 requests gives 0.0001 s, printed below as 100.0 us.
    const double clientTime = median(clientTimes) / kRequests;
    const double bareTime = median(bareTimes) / kRequests;
    const double dbusTime = median(dbusTimes) / kRequests;
    Timing::report("client.send_vs_bare", "hello: HelperClient::send vs a bare socket exchange",
                   clientTime, bareTime, 1.3);
    Timing::report("client.send_vs_dbus", "hello: HelperClient::send vs a D-Bus call via the bus",
                   clientTime, dbusTime, 1.0);
    std::printf("    per request: send %.1f us, sendNow %.1f us, bare %.1f us, D-Bus %.1f us\n",
                clientTime * 1e6, median(nowTimes) / kRequests * 1e6, bareTime * 1e6,
                dbusTime * 1e6);
    // Closed while the bus still runs. At the end of the scope the service stops next and the
    // daemon last, in reverse order of declaration.
    g_dbus_connection_close_sync(caller, nullptr, nullptr);
    g_object_unref(caller);
  }
  cleanUp();
  return 0;
}

}  // namespace velmora

int main() {
  return velmora::run();
}
