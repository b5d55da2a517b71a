// BleStack over BlueZ's D-Bus interface (sdbus-c++).
//
// One D-Bus connection per stack, used only by the thread that owns the
// stack: method calls are synchronous, and signals (property changes of the
// device, notifications, objects removed) are dispatched while the stack
// pauses.  The connection is opened on first use and opened again after it
// broke.
#include "radioLink_ble.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

namespace qor::radio {

namespace {

using Clock = std::chrono::steady_clock;
using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

const char* const kService = "org.bluez";
const char* const kAdapterIface = "org.bluez.Adapter1";
const char* const kDeviceIface = "org.bluez.Device1";
const char* const kCharIface = "org.bluez.GattCharacteristic1";
const char* const kPropsIface = "org.freedesktop.DBus.Properties";
const char* const kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";

// Converts seconds to microseconds, truncating: 0.1 gives 100000 and 2.5 gives 2500000.
std::chrono::microseconds usec(double seconds) {
  return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

// Time left until deadline, never less than a short minimum, so that a call
// made at the deadline still gets a chance to be answered.
std::chrono::microseconds leftUntil(Clock::time_point deadline) {
  // If the deadline passed 50 ms ago, the difference is negative, and the floor lifts it to 200000
  // us (0.2 s).
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::microseconds(200000));
}

// The message is the error name alone when there is no text; otherwise it is the name, a colon and
// the text, all on one line.
[[noreturn]] void fail(const sdbus::Error& e) {
  throw BleError(e.getMessage().empty() ? e.getName() : e.getName() + ": " + e.getMessage());
}

// Addresses are compared without regard to case, so aa:bb:cc:dd:ee:ff matches AA:BB:CC:DD:EE:FF.
bool lowerEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns false and leaves out untouched when the property is absent or holds another type, so
// callers keep their default.
template <class T>
bool propOf(const Props& props, const char* name, T& out) {
  auto it = props.find(name);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return false;
  out = it->second.get<T>();
  return true;
}

// A text safe inside a match rule (object paths only ever go there).
bool plainPath(const std::string& path) {
  // Only letters, digits, '/' and '_' pass, so a device path spliced into watchDevice's match rule
  // cannot close its quotes. A device whose path fails this check is never chosen.
  return std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_';
  });
}

// The connection of a stack, shared by its clients (a client keeps the
// connection it was made with, even after the stack opened a new one).
struct Bus {
  std::unique_ptr<sdbus::IConnection> conn;
  // Set once the connection fails and never cleared; the stack replaces the whole Bus instead.
  bool broken = false;
  std::vector<std::weak_ptr<ClientState>> clients;  // told when the bus breaks

  // Expired clients are skipped. Each live client shows not connected at once, without waiting for
  // its own signals.
  void breaks() {
    broken = true;
    for (auto& weak : clients)
      if (auto state = weak.lock()) state->connected.store(false);
  }

  // Dispatches what has arrived; waits at most until deadline for more.
  void pumpOnce(Clock::time_point deadline) {
    try {
      // Everything already queued is dispatched first, so the poll below waits only when nothing
      // is left to handle.
      while (conn->processPendingRequest()) {
      }
      auto poll = conn->getEventLoopPollData();
      // The wait is the time to the deadline in whole milliseconds, floored at zero, so a passed
      // deadline polls without waiting.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::int64_t ms = std::max<std::int64_t>(0, left.count());
      // UINT64_MAX means sd-bus wants no wake-up; otherwise its absolute time becomes a relative
      // wait. For example, a wake-up at 5000000 us with now at 4990000 us gives 10 ms, and the
      // shorter of that and the deadline wait is used.
      if (poll.timeout_usec != UINT64_MAX) {
        // sd-bus wants a wake-up of its own (absolute, on the monotonic clock)
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        std::int64_t busMs = poll.timeout_usec > nowUsec
                                 ? static_cast<std::int64_t>((poll.timeout_usec - nowUsec) / 1000u)
                                 : 0;
        ms = std::min(ms, busMs);
      }
      // Whether poll ends on an event or on time, the second drain handles whatever came in, so
      // poll's result is not needed.
      struct pollfd fds[1] = {{poll.fd, static_cast<short>(poll.events), 0}};
      ::poll(fds, 1, static_cast<int>(ms));
      while (conn->processPendingRequest()) {
      }
    } catch (const sdbus::Error&) {
      breaks();
      std::this_thread::sleep_until(deadline);
    }
  }
};

// A BleClient for one address on the stack's bus. connect builds its state (device path, watches,
// characteristic paths), the signal handlers keep that state current while the owner pumps, and
// lost() resets it.
class BluezClient final : public BleClient {
 public:
  BluezClient(std::shared_ptr<Bus> bus, std::string address, double timeout)
      : bus_(std::move(bus)), address_(std::move(address)), timeout_(timeout) {}
  // The shared state is cleared on destruction because callers may still hold it through state().
  ~BluezClient() override { setConnected(false); }

  void connect() override;
  void disconnect() override;
  void startNotify(const std::string& characteristic, NotifyHandler handler) override;
  void stopNotify(const std::string& characteristic) override;
  void writeWithResponse(const std::string& characteristic, const std::string& value) override;

 private:
  // Valid only while bus_->conn is set; connect checks this first.
  sdbus::IConnection& conn() { return *bus_->conn; }
  std::unique_ptr<sdbus::IProxy> proxy(const std::string& path) {
    return sdbus::createProxy(conn(), kService, path);
  }
  // Dispatches signals until done() or deadline; returns done().
  template <class Done>
  bool pumpUntil(Clock::time_point deadline, Done done) {
    while (!done() && Clock::now() < deadline && !bus_->broken) bus_->pumpOnce(deadline);
    // Calls done() once more, so a caller can tell a met condition from a deadline or a broken
    // bus.
    return done();
  }
  ManagedObjects managedObjects(Clock::time_point deadline);
  void findDevice(Clock::time_point deadline);
  void watchDevice();
  void resolveCharacteristics(Clock::time_point deadline);
  const std::string& charPath(const std::string& characteristic);
  void lost();
  void onPropertiesChanged(sdbus::Message& msg);
  void onInterfacesRemoved(sdbus::Message& msg);

  std::shared_ptr<Bus> bus_;
  const std::string address_;
  const double timeout_;
  // Empty until findDevice sets it. lost() keeps it, so disconnect can still address the device.
  std::string devicePath_;
  // Mirrors the device's ServicesResolved flag, taken from the initial Get and from property
  // signals.
  bool servicesResolved_ = false;
  // Keys are canonical UUIDs, so charPath finds a characteristic only by that form.
  std::map<std::string, std::string> chars_;           // UUID -> object path
  std::map<std::string, NotifyHandler> handlers_;      // object path -> handler
  // Keeps the signal matches registered; clearing the vector drops them.
  std::vector<sdbus::Slot> watches_;
};

// A single GetManagedObjects call on the root lists every BlueZ object with its interfaces and
// properties, bounded by the time left before the deadline.
ManagedObjects BluezClient::managedObjects(Clock::time_point deadline) {
  ManagedObjects objects;
  proxy("/")
      ->callMethod("GetManagedObjects")
      .onInterface(kObjectManagerIface)
      .withTimeout(leftUntil(deadline))
      .storeResultsTo(objects);
  return objects;
}

// Looks for the address among the known objects first, noting the first adapter on the way. Only
// when the device is unknown does it scan with that adapter.
void BluezClient::findDevice(Clock::time_point deadline) {
  std::string adapter;
  auto match = [&](const sdbus::ObjectPath& path, const Interfaces& ifaces) {
    auto dev = ifaces.find(kDeviceIface);
    std::string address;
    if (dev != ifaces.end() && propOf(dev->second, "Address", address) &&
        lowerEqual(address, address_) && plainPath(path))
      devicePath_ = path;
  };
  for (auto& [path, ifaces] : managedObjects(deadline)) {
    match(path, ifaces);
    if (adapter.empty() && ifaces.count(kAdapterIface)) adapter = path;
  }
  if (!devicePath_.empty()) return;
  if (adapter.empty()) throw BleError("No Bluetooth adapters found.");

  // Not known yet: scan until it shows up or the time is over.
  sdbus::Slot added = conn().addMatch(
      "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded',"
      "path='/'",
      [&](sdbus::Message& msg) {
        // A signal that does not unpack is skipped rather than ending the scan.
        try {
          sdbus::ObjectPath path;
          Interfaces ifaces;
          msg >> path >> ifaces;
          match(path, ifaces);
        } catch (const sdbus::Error&) {
        }
      });
  auto scanner = proxy(adapter);
  try {
    scanner->callMethod("StartDiscovery").onInterface(kAdapterIface).withTimeout(leftUntil(deadline));
  } catch (const sdbus::Error& e) {
    // A scan already in progress is accepted; any other error ends the search.
    if (e.getName() != "org.bluez.Error.InProgress") fail(e);
  }
  pumpUntil(deadline, [&] { return !devicePath_.empty(); });
  try {
    // Discovery is stopped whether or not the device turned up.
    scanner->callMethod("StopDiscovery").onInterface(kAdapterIface).withTimeout(leftUntil(deadline));
  } catch (const sdbus::Error&) {
    // the scan ends with the adapter's own time-out anyway
  }
  if (devicePath_.empty())
    throw BleError("Device with address " + address_ + " was not found.");
}

// Watches the device and every object under it (path_namespace), which also brings characteristic
// value changes. It also watches object removals and a change of org.bluez's owner, and the latter
// resets the client.
void BluezClient::watchDevice() {
  // Old matches are dropped first, so a repeated call does not register them twice.
  watches_.clear();
  watches_.push_back(conn().addMatch(
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
      "path_namespace='" + devicePath_ + "'",
      [this](sdbus::Message& msg) { onPropertiesChanged(msg); }));
  watches_.push_back(conn().addMatch(
      "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved',"
      "path='/'",
      [this](sdbus::Message& msg) { onInterfacesRemoved(msg); }));
  watches_.push_back(conn().addMatch(
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
      [this](sdbus::Message&) { lost(); }));
}

// Forgets everything tied to the live connection; devicePath_ and the watches stay.
void BluezClient::lost() {
  setConnected(false);
  servicesResolved_ = false;
  chars_.clear();
  handlers_.clear();
}

void BluezClient::onPropertiesChanged(sdbus::Message& msg) {
  try {
    std::string iface;
    Props changed;
    msg >> iface >> changed;
    std::string path = msg.getPath();
    if (path == devicePath_ && iface == kDeviceIface) {
      bool on = false;
      // ServicesResolved is read before Connected, so a signal that also carries Connected false
      // still leaves servicesResolved_ false through lost().
      if (propOf(changed, "ServicesResolved", on)) servicesResolved_ = on;
      if (propOf(changed, "Connected", on)) {
        if (on)
          setConnected(true);
        else
          lost();
      }
    } else if (iface == kCharIface) {
      // A value change reaches a handler only for characteristics whose notifications were
      // started; others are ignored.
      std::vector<std::uint8_t> value;
      auto handler = handlers_.find(path);
      if (handler != handlers_.end() && propOf(changed, "Value", value))
        handler->second(std::string(value.begin(), value.end()));
    }
  } catch (const sdbus::Error&) {
    // a malformed signal is ignored
  }
}

void BluezClient::onInterfacesRemoved(sdbus::Message& msg) {
  try {
    sdbus::ObjectPath path;
    std::vector<std::string> ifaces;
    msg >> path >> ifaces;
    bool device = std::find(ifaces.begin(), ifaces.end(), kDeviceIface) != ifaces.end();
    // Removing the device itself resets the client. Removing a characteristic drops its handler
    // and every UUID entry that points at its path.
    if (path == devicePath_ && device) {
      lost();
      return;
    }
    if (std::find(ifaces.begin(), ifaces.end(), kCharIface) == ifaces.end()) return;
    handlers_.erase(path);
    // erase returns the next position, so the loop steps forward by hand only when nothing was
    // removed.
    for (auto it = chars_.begin(); it != chars_.end();)
      it = it->second == std::string(path) ? chars_.erase(it) : std::next(it);
  } catch (const sdbus::Error&) {
  }
}

// Rebuilds the UUID map from scratch, using only objects under the device path.
void BluezClient::resolveCharacteristics(Clock::time_point deadline) {
  chars_.clear();
  // The trailing slash keeps a device path ending in dev_1 from matching the children of one
  // ending in dev_10.
  std::string prefix = devicePath_ + "/";
  for (auto& [path, ifaces] : managedObjects(deadline)) {
    auto ch = ifaces.find(kCharIface);
    std::string uuid;
    if (ch == ifaces.end() || std::string(path).compare(0, prefix.size(), prefix) != 0) continue;
    if (!propOf(ch->second, "UUID", uuid)) continue;
    std::string canonical;
    // UUIDs that do not parse are left out. For a duplicate UUID, emplace keeps the first path in
    // map order.
    if (canonicalUuid(uuid, canonical)) chars_.emplace(canonical, path);
  }
}

// Every step shares one deadline taken from timeout_: find the device, watch it, call Connect,
// read the flags, wait for services, then map the characteristics.
void BluezClient::connect() {
  auto deadline = Clock::now() + usec(timeout_);
  try {
    // This BleError is not caught by the sdbus::Error handler below, so it goes straight to the
    // caller.
    if (!bus_->conn || bus_->broken) throw BleError("D-Bus connection is closed");
    // Any state from an earlier connection is cleared, so a reconnect starts from nothing.
    lost();
    devicePath_.clear();
    watches_.clear();
    findDevice(deadline);
    watchDevice();
    auto device = proxy(devicePath_);
    try {
      device->callMethod("Connect").onInterface(kDeviceIface).withTimeout(leftUntil(deadline));
    } catch (const sdbus::Error& e) {
      // A device that is already connected is accepted.
      if (e.getName() != "org.bluez.Error.AlreadyConnected") fail(e);
    }
    auto readFlag = [&](const char* name) {
      sdbus::Variant v;
      device->callMethod("Get")
          .onInterface(kPropsIface)
          .withTimeout(leftUntil(deadline))
          .withArguments(kDeviceIface, name)
          .storeResultsTo(v);
      return v.containsValueOfType<bool>() && v.get<bool>();
    };
    // The flags are read directly because a device that was already connected, or had already
    // resolved its services, sends no change signal for them.
    setConnected(readFlag("Connected"));
    servicesResolved_ = readFlag("ServicesResolved");
    if (!isConnected()) throw BleError("Device " + address_ + " did not connect.");
    // Waits until services resolve or the link drops; a timeout or a drop makes the connect fail.
    if (!pumpUntil(deadline, [&] { return servicesResolved_ || !isConnected(); }) ||
        !isConnected())
      throw BleError("Failed to discover services of " + address_ + ".");
    resolveCharacteristics(deadline);
  } catch (const sdbus::Error& e) {
    // Any other sd-bus failure leaves as a BleError.
    fail(e);
  }
}

void BluezClient::disconnect() {
  // With no device, no connection or no bus there is nothing to call, so only the local state is
  // reset.
  if (devicePath_.empty() || !isConnected() || !bus_->conn) {
    lost();
    return;
  }
  try {
    proxy(devicePath_)->callMethod("Disconnect").onInterface(kDeviceIface).withTimeout(usec(timeout_));
  } catch (const sdbus::Error& e) {
    const std::string& name = e.getName();
    // These three errors are tolerated; the local state is reset either way.
    if (name != "org.bluez.Error.NotConnected" &&
        name != "org.freedesktop.DBus.Error.UnknownObject" &&
        name != "org.freedesktop.DBus.Error.ServiceUnknown")
      fail(e);
  }
  lost();
}

// Needs a live connection and a UUID in canonical form. The returned reference points into chars_.
const std::string& BluezClient::charPath(const std::string& characteristic) {
  if (!isConnected()) throw BleError("Not connected");
  auto it = chars_.find(characteristic);
  if (it == chars_.end()) throw BleError("Characteristic " + characteristic + " was not found!");
  return it->second;
}

void BluezClient::startNotify(const std::string& characteristic, NotifyHandler handler) {
  std::string path = charPath(characteristic);
  // The handler is in place before StartNotify is called, and it is removed again if the call
  // fails.
  handlers_[path] = std::move(handler);
  try {
    proxy(path)->callMethod("StartNotify").onInterface(kCharIface).withTimeout(usec(timeout_));
  } catch (const sdbus::Error& e) {
    handlers_.erase(path);
    fail(e);
  }
}

void BluezClient::stopNotify(const std::string& characteristic) {
  std::string path = charPath(characteristic);
  try {
    proxy(path)->callMethod("StopNotify").onInterface(kCharIface).withTimeout(usec(timeout_));
  } catch (const sdbus::Error& e) {
    fail(e);
  }
  // The handler stays if StopNotify fails and is removed only after the call succeeds.
  handlers_.erase(path);
}

void BluezClient::writeWithResponse(const std::string& characteristic, const std::string& value) {
  std::string path = charPath(characteristic);
  std::vector<std::uint8_t> bytes(value.begin(), value.end());
  // The option type=request asks BlueZ for a write with response. Unlike the other calls, no
  // time-out is set here.
  std::map<std::string, sdbus::Variant> options{{"type", sdbus::Variant(std::string("request"))}};
  try {
    proxy(path)->callMethod("WriteValue").onInterface(kCharIface).withArguments(bytes, options);
  } catch (const sdbus::Error& e) {
    fail(e);
  }
}

// Holds the current bus. makeClient replaces a missing or broken one, while older clients keep the
// bus they were made with.
class BluezStack final : public BleStack {
 public:
  std::unique_ptr<BleClient> makeClient(const std::string& address, double timeout) override {
    if (!bus_ || bus_->broken) {
      auto bus = std::make_shared<Bus>();
      try {
        bus->conn = sdbus::createSystemBusConnection();
      } catch (const sdbus::Error&) {
        // no bus now: this client fails to connect; the next one tries again
        bus->broken = true;
      }
      bus_ = std::move(bus);
    }
    auto client = std::make_unique<BluezClient>(bus_, address, timeout);
    auto& clients = bus_->clients;
    // Expired entries are pruned before the new one is added, so the list grows only with live
    // clients.
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [](const std::weak_ptr<ClientState>& w) { return w.expired(); }),
                  clients.end());
    clients.push_back(client->state());
    return client;
  }

  void pause(double seconds) override {
    auto deadline = Clock::now() + usec(seconds);
    if (!bus_ || bus_->broken) {
      std::this_thread::sleep_until(deadline);
      return;
    }
    while (Clock::now() < deadline) bus_->pumpOnce(deadline);
  }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

std::unique_ptr<BleStack> makeBluezStack() { return std::make_unique<BluezStack>(); }

}  // namespace qor::radio
