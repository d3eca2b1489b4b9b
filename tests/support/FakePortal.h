// FakePortal: velmora_fake_portal, the stand-in for the desktop's folder chooser portal, running
// on a test's private session bus; killed when the object goes away.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/SessionBus.h"

namespace velmora {

class FakePortal {
 public:
  // Starts the stand-in with `arguments` (see tests/fake_portal/main.cpp; the record file is
  // added here) and waits until it owns its name on `bus`.
  FakePortal(const SessionBus& bus, const std::vector<std::string>& arguments);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Whether it came up and owns org.freedesktop.portal.Desktop.
  bool ready() const { return ready_; }

  // Each OpenFile it was asked, in order: "parent_window", "title" and each option by name.
  std::vector<std::map<std::string, std::string>> requests() const;

 private:
  std::string record_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace velmora
