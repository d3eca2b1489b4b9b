// BusName: a name that this process owns on a bus (for instance the helper's, so that the
// workspace finds it registered and running), for as long as the object lives.
#pragma once

#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace velmora {

class BusName {
 public:
  // Connects to the bus at `address` and asks for `name`; owned() tells whether it got it.
  BusName(const std::string& address, const std::string& name);
  ~BusName();
  BusName(const BusName&) = delete;
  BusName& operator=(const BusName&) = delete;

  bool owned() const { return owned_; }

 private:
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

}  // namespace velmora
