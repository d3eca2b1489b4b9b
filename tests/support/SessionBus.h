// SessionBus: a private D-Bus session bus (a real dbus-daemon) for one test, with a folder of
// service files of its own (and, when asked, the system's standard session service folders, as
// a user's session bus reads them), stopped when the object goes away together with every
// service it started through addService.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace velmora {

class SessionBus {
 public:
  // The service files the bus reads: its own folder's only, or also those of the standard
  // session service folders (/usr/share/dbus-1/services, /usr/local/share/dbus-1/services; no
  // folder of the real user's).
  enum class Services { own, alsoStandard };

  explicit SessionBus(Services services = Services::own);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The bus address, for DBUS_SESSION_BUS_ADDRESS; empty when the bus did not start.
  const std::string& address() const { return address_; }

  // Whether some connection owns `name` on the bus.
  bool nameHasOwner(const std::string& name) const;

  // Waits up to `seconds` until some connection owns `name`; whether one does. (A helper takes
  // its name a moment after its socket serves.)
  bool waitUntilOwned(const std::string& name, double seconds = 20) const;

  // The process id of the connection that owns `name`; absent when none does.
  std::optional<pid_t> ownerProcessId(const std::string& name) const;

  // Lets the bus start `name`: writes a service file whose Exec line runs `command` (a program
  // and its arguments, without quoting) with `environment` ("NAME=value" entries) and
  // DBUS_SESSION_BUS_ADDRESS set to this bus, and makes the bus reread its service files.
  // Whatever the bus starts is killed when the object goes away.
  void addService(const std::string& name, const std::vector<std::string>& command,
                  const std::vector<std::string>& environment = {});

  // Adds `environment` ("NAME=value" entries, no comma in them) to the environment of every
  // program the bus starts from now on, as a session's UpdateActivationEnvironment does; whether
  // the bus took it. Programs it starts from a standard folder's file are not ended by the
  // destructor: the test ends them.
  bool setActivationEnvironment(const std::vector<std::string>& environment) const;

 private:
  std::string folder_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace velmora
