// The desktop's folder chooser through the portal, against a stand-in portal on a private
// session bus: what it asks the portal, how it reads each answer, and document-portal paths.
#include "VelmoraOutside/platform/FolderChooser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/FakePortal.h"
#include "support/ProcessFacts.h"
#include "support/ScopedVariable.h"
#include "support/SessionBus.h"

namespace velmora {

namespace {

using Answer = FolderChooser::Answer;

const FolderChooser::Settings kSettings = {.message = "Choose your home folder, please",
                                           .prompt = "Grant Access",
                                           .startFolder = "/home/someone else"};

TEST(FolderChooserTest, AsksThePortalForOneFolderWithTheGivenTexts) {
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  FakePortal portal(bus, {"--answer", "chosen", "--uri", "file:///home/someone%20else"});
  ASSERT_TRUE(portal.ready());

  const auto choice = FolderChooser::desktop().choose(kSettings);
  EXPECT_EQ(choice.answer, Answer::chosen);
  EXPECT_EQ(choice.folder, "/home/someone else");

  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto request = requests[0];
  EXPECT_TRUE(request["handle_token"].starts_with("velmora_")) << request["handle_token"];
  request.erase("handle_token");
  const std::map<std::string, std::string> expected = {
      {"parent_window", ""},
      {"title", kSettings.message},
      {"accept_label", "Grant Access"},
      {"directory", "true"},
      {"modal", "true"},
      {"multiple", "false"},
      {"current_folder", "/home/someone else"},
  };
  EXPECT_EQ(request, expected);
}

TEST(FolderChooserTest, NamesTheParentWindowToThePortal) {
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  FakePortal portal(bus, {"--answer", "cancelled"});
  ASSERT_TRUE(portal.ready());

  auto settings = kSettings;
  settings.parentWindow = "wayland:exported-handle-1";
  EXPECT_EQ(FolderChooser::desktop().choose(settings).answer, Answer::cancelled);
  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("parent_window"), "wayland:exported-handle-1");
}

struct AnswerCase {
  const char* name;
  std::vector<std::string> portal;
  Answer answer;
  std::optional<std::string> folder;
};

TEST(FolderChooserTest, ReadsEachAnswerOfThePortal) {
  const std::vector<std::string> documents = {"--documents", "/run/user/1000/doc", "A1b2",
                                              "/srv/people/me"};
  auto withDocuments = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), documents.begin(), documents.end());
    return arguments;
  };
  const AnswerCase cases[] = {
      {"a folder", {"--uri", "file:///srv/people/me"}, Answer::chosen, "/srv/people/me"},
      {"a folder on localhost", {"--uri", "file://localhost/srv/x"}, Answer::chosen, "/srv/x"},
      {"a folder with a trailing slash, kept",
       {"--uri", "file:///srv/x/"},
       Answer::chosen,
       "/srv/x/"},
      {"a folder on another host",
       {"--uri", "file://elsewhere/srv/x"},
       Answer::chosen,
       std::nullopt},
      {"not a file URI", {"--uri", "sftp://host/srv/x"}, Answer::chosen, std::nullopt},
      {"accepted without a URI", {"--answer", "nothing"}, Answer::chosen, std::nullopt},
      {"cancelled", {"--answer", "cancelled"}, Answer::cancelled, std::nullopt},
      {"the portal leaves the bus instead of answering",
       {"--answer", "vanish"},
       Answer::unavailable,
       std::nullopt},
      {"a document-portal folder", withDocuments({"--uri", "file:///run/user/1000/doc/A1b2/me"}),
       Answer::chosen, "/srv/people/me"},
      {"inside a document-portal folder",
       withDocuments({"--uri", "file:///run/user/1000/doc/A1b2/me/sub/x"}), Answer::chosen,
       "/srv/people/me/sub/x"},
      {"a document the portal does not know",
       withDocuments({"--uri", "file:///run/user/1000/doc/Zz99/me"}), Answer::chosen,
       "/run/user/1000/doc/Zz99/me"},
      {"a document whose name is not its host path's",
       withDocuments({"--uri", "file:///run/user/1000/doc/A1b2/other"}), Answer::chosen,
       "/run/user/1000/doc/A1b2/other"},
      {"the document folder itself", withDocuments({"--uri", "file:///run/user/1000/doc/A1b2"}),
       Answer::chosen, "/run/user/1000/doc/A1b2"},
      {"beside the mount", withDocuments({"--uri", "file:///run/user/1000/docs/A1b2/me"}),
       Answer::chosen, "/run/user/1000/docs/A1b2/me"},
      {"a document-portal path without a document portal",
       {"--uri", "file:///run/user/1000/doc/A1b2/me"},
       Answer::chosen,
       "/run/user/1000/doc/A1b2/me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    FakePortal portal(bus, c.portal);
    ASSERT_TRUE(portal.ready());
    const auto choice = FolderChooser::desktop().choose(kSettings);
    EXPECT_EQ(choice.answer, c.answer);
    EXPECT_EQ(choice.folder, c.folder);
  }
}

TEST(FolderChooserTest, IsUnavailableWithoutAPortalOrABus) {
  {
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    const auto choice = FolderChooser::desktop().choose(kSettings);
    EXPECT_EQ(choice.answer, Answer::unavailable);
    EXPECT_EQ(choice.folder, std::nullopt);
  }
  ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora/bus");
  const auto choice = FolderChooser::desktop().choose(kSettings);
  EXPECT_EQ(choice.answer, Answer::unavailable);
}

TEST(FolderChooserTest, KeepsNoDescriptorAfterManyDialogs) {
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  FakePortal portal(bus, {"--uri", "file:///srv/x"});
  ASSERT_TRUE(portal.ready());
  // The first dialog starts the bus library's own lasting threads and descriptors.
  ASSERT_EQ(FolderChooser::desktop().choose(kSettings).answer, Answer::chosen);
  const int before = ProcessFacts::openDescriptors(::getpid());
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(FolderChooser::desktop().choose(kSettings).folder, "/srv/x") << i;
  }
  // The bus library lets go of a closed connection's last parts on its own thread, shortly after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ProcessFacts::openDescriptors(::getpid()) > before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(ProcessFacts::openDescriptors(::getpid()), before);
  EXPECT_EQ(portal.requests().size(), 201u);
}

}  // namespace

}  // namespace velmora
