// SessionBus: a private D-Bus session bus (a real dbus-daemon) for one test, stopped when the
// object goes away.
#pragma once

#include <memory>
#include <string>

#include "support/ChildProcess.h"

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The bus address, for DBUS_SESSION_BUS_ADDRESS; empty when the bus did not start.
  const std::string& address() const { return address_; }

  // Whether some connection owns `name` on the bus.
  bool nameHasOwner(const std::string& name) const;

 private:
  std::string folder_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};
