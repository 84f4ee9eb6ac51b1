#include "AccessibilityStatus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

namespace mervane::screen {

namespace {

constexpr const char* busService = "org.a11y.Bus";
constexpr const char* busPath = "/org/a11y/bus";
constexpr const char* statusInterface = "org.a11y.Status";
constexpr int callTimeoutMs = 1000;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;
using Variant = std::unique_ptr<GVariant, GVariantUnref>;

Connection sessionBus() {
  return Connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

Variant call(GDBusConnection* bus, const char* interface, const char* method, GVariant* arguments,
             const GVariantType* replyType) {
  return Variant(g_dbus_connection_call_sync(bus, busService, busPath, interface, method, arguments,
                                             replyType, G_DBUS_CALL_FLAGS_NONE, callTimeoutMs,
                                             nullptr, nullptr));
}

std::string busAddress(GDBusConnection* session) {
  if (const char* fixed = std::getenv("AT_SPI_BUS_ADDRESS"); fixed != nullptr && *fixed != 0) {
    return fixed;
  }
  if (session == nullptr) {
    return "";
  }
  const auto reply = call(session, "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
  if (!reply) {
    return "";
  }
  const gchar* text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  return text;
}

// Reachable when a connection to the accessibility bus opens.
bool accessibilityBusAnswers(GDBusConnection* session) {
  const auto address = busAddress(session);
  if (address.empty()) {
    return false;
  }
  const auto flags =
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  const Connection bus(
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr));
  return bus != nullptr;
}

}  // namespace

AccessibilityState accessibilityState() {
  const auto session = sessionBus();
  if (!session || !accessibilityBusAnswers(session.get())) {
    return AccessibilityState::busUnreachable;
  }
  const auto reply =
      call(session.get(), "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", statusInterface, "IsEnabled"), G_VARIANT_TYPE("(v)"));
  if (!reply) {
    return AccessibilityState::disabled;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  const Variant value(inner);
  const bool on = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
                  g_variant_get_boolean(value.get());
  return on ? AccessibilityState::enabled : AccessibilityState::disabled;
}

std::string accessibilityBusAddress() {
  return busAddress(sessionBus().get());
}

bool enableAccessibility() {
  const auto session = sessionBus();
  if (!session) {
    return false;
  }
  const auto reply = call(
      session.get(), "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", statusInterface, "IsEnabled", g_variant_new_boolean(TRUE)), nullptr);
  return reply != nullptr;
}

}  // namespace mervane::screen
