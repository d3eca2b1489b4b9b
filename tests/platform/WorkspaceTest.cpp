// The workspace on a private session bus: what is registered, and starting the helper.
#include "VelmoraOutside/platform/Workspace.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "VelmoraOutside/BuildSettings.h"
#include "support/BusName.h"
#include "support/HelperProcess.h"
#include "support/RawClient.h"
#include "support/ScopedVariable.h"
#include "support/SessionBus.h"
#include "support/TempHome.h"

namespace velmora {

namespace {

const std::string kHelperName(VelmoraBuild::helperBundleID);
constexpr std::string_view kHello = R"({"hello":{}})";

struct PrivateBus {
  SessionBus bus;
  ScopedVariable address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
};

TEST(WorkspaceTest, WithoutASessionBusNothingIsRegisteredOrOpened) {
  TempHome runtime(/*withContainer=*/false);  // an XDG_RUNTIME_DIR without a bus socket
  ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedVariable runtimeFolder("XDG_RUNTIME_DIR", runtime.path());
  EXPECT_FALSE(Workspace::isRegistered(kHelperName));
  EXPECT_FALSE(Workspace::open(kHelperName));
}

TEST(WorkspaceTest, FindsTheBusInTheRuntimeFolderWhenNoAddressIsGiven) {
  SessionBus bus;
  const std::string socket = bus.address().substr(std::string("unix:path=").size());
  const std::string folder = socket.substr(0, socket.rfind('/'));
  ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedVariable runtimeFolder("XDG_RUNTIME_DIR", folder);  // the bus socket there is named "bus"
  BusName name(bus.address(), kHelperName);
  ASSERT_TRUE(name.owned());
  EXPECT_TRUE(Workspace::isRegistered(kHelperName));
}

TEST(WorkspaceTest, RegisteredWhenTheBusCanStartTheNameOrItHasAnOwner) {
  PrivateBus empty;
  EXPECT_FALSE(Workspace::isRegistered(kHelperName));
  EXPECT_FALSE(Workspace::open(kHelperName));
  EXPECT_FALSE(Workspace::isRegistered("not a bus name"));
  {
    BusName name(empty.bus.address(), kHelperName);
    ASSERT_TRUE(name.owned());
    EXPECT_TRUE(Workspace::isRegistered(kHelperName));
    EXPECT_TRUE(Workspace::open(kHelperName));  // running already: left as it is
  }
  PrivateBus withService;
  withService.bus.addService(kHelperName, {"/bin/false"});
  EXPECT_TRUE(Workspace::isRegistered(kHelperName));
  // A program that fails without taking the name does not count as opened.
  EXPECT_FALSE(Workspace::open(kHelperName));
}

TEST(WorkspaceTest, OpeningStartsTheHelperOutsideThisProcessAnsweringAtOnce) {
  PrivateBus bus;
  TempHome home;
  bus.bus.addService(kHelperName, {VELMORA_HELPER_PROGRAM}, home.userDatabaseEnvironment());
  ASSERT_TRUE(Workspace::open(kHelperName));
  // The helper listens before it takes its bus name: it answers as soon as the start returns.
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello),
            R"({"version":")" VELMORA_EXPECTED_VERSION R"("})");
  const auto owner = bus.bus.ownerProcessId(kHelperName);
  ASSERT_TRUE(owner);
  EXPECT_EQ(::waitpid(*owner, nullptr, WNOHANG), -1);  // not a child of this process
  // A second open finds it running and starts nothing.
  EXPECT_TRUE(Workspace::open(kHelperName));
  EXPECT_EQ(bus.bus.ownerProcessId(kHelperName), owner);
}

}  // namespace

}  // namespace velmora
