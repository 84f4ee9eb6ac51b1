#include "AtspiBus.h"

#include <gio/gio.h>
// Protocol names and numbers only; the library's own connection is not used.
#include <atspi/atspi-constants.h>

#include <algorithm>
#include <deque>

#include "AccessibilityStatus.h"

namespace mervane::screen {

namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
// Five requests per element keep a batch under the bus's default of 128 pending replies per
// connection.
constexpr std::size_t elementsPerBatch = 24;

struct Reply {
  GVariant* value = nullptr;
  bool done = false;
  bool timedOut = false;
};

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* reply = static_cast<Reply*>(data);
  GError* error = nullptr;
  reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error != nullptr) {
    reply->timedOut = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_error_free(error);
  }
  reply->done = true;
}

std::vector<ObjectRef> objectList(GVariant* list) {
  std::vector<ObjectRef> objects;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &bus, &path)) {
    // A null path stands for "no object".
    if (std::string_view(path) != "/org/a11y/atspi/null") {
      objects.push_back({bus, path});
    }
  }
  return objects;
}

std::string stringMember(GVariant* dictionary, const char* key) {
  const gchar* text = nullptr;
  return g_variant_lookup(dictionary, key, "&s", &text) ? std::string(text) : std::string();
}

bool hasStateBit(GVariant* words, AtspiStateType state) {
  gsize count = 0;
  const auto* bits =
      static_cast<const guint32*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
  const auto index = static_cast<std::size_t>(state);
  return index / 32 < count && (bits[index / 32] >> (index % 32)) & 1U;
}

}  // namespace

struct AtspiBus::Impl {
  ~Impl() {
    g_object_unref(connection);
    g_main_context_unref(context);
  }
  GDBusConnection* connection = nullptr;
  GMainContext* context = g_main_context_new();
};

namespace {

// Requests sent together and awaited together; each answer is owned by the batch.
class Batch {
 public:
  Batch(GDBusConnection* connection, GMainContext* context, int timeoutMs)
      : connection_(connection), context_(context), timeoutMs_(timeoutMs) {}
  ~Batch() {
    wait();
    for (auto& reply : replies_) {
      if (reply.value != nullptr) {
        g_variant_unref(reply.value);
      }
    }
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // The answer's value (a tuple) after `wait()`; null when the call failed.
  const Reply& call(const std::string& bus, const std::string& path, const char* interface,
                    const char* method, GVariant* arguments, const char* replyType) {
    auto& reply = replies_.emplace_back();
    g_main_context_push_thread_default(context_);
    g_dbus_connection_call(connection_, bus.c_str(), path.c_str(), interface, method, arguments,
                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs_,
                           nullptr, onReply, &reply);
    g_main_context_pop_thread_default(context_);
    return reply;
  }

  // Waits for every answer; false when a request ran out of time.
  bool wait() {
    bool inTime = true;
    for (const auto& reply : replies_) {
      while (!reply.done) {
        g_main_context_iteration(context_, TRUE);
      }
      inTime = inTime && !reply.timedOut;
    }
    return inTime;
  }

 private:
  GDBusConnection* connection_;
  GMainContext* context_;
  int timeoutMs_;
  std::deque<Reply> replies_;
};

// The requests about one element, answered within one batch.
struct ElementReplies {
  const Reply* role;
  const Reply* properties;
  const Reply* attributes;
  const Reply* children;
  const Reply* text;

  bool timedOut() const {
    return role->timedOut || properties->timedOut || attributes->timedOut || children->timedOut ||
           text->timedOut;
  }
};

ElementReplies requestElement(Batch& batch, const ObjectRef& object) {
  const char* accessible = ATSPI_DBUS_INTERFACE_ACCESSIBLE;
  ElementReplies replies{};
  replies.role = &batch.call(object.bus, object.path, accessible, "GetRoleName", nullptr, "(s)");
  replies.properties = &batch.call(object.bus, object.path, propertiesInterface, "GetAll",
                                   g_variant_new("(s)", accessible), "(a{sv})");
  replies.attributes =
      &batch.call(object.bus, object.path, accessible, "GetAttributes", nullptr, "(a{ss})");
  replies.children =
      &batch.call(object.bus, object.path, accessible, "GetChildren", nullptr, "(a(so))");
  // Fails quickly for elements without a text interface.
  replies.text = &batch.call(object.bus, object.path, ATSPI_DBUS_INTERFACE_TEXT, "GetText",
                             g_variant_new("(ii)", 0, -1), "(s)");
  return replies;
}

// Nothing when the element did not give its role and properties.
std::optional<ElementData> elementData(const ElementReplies& replies) {
  if (replies.role->value == nullptr || replies.properties->value == nullptr) {
    return std::nullopt;
  }
  ElementData data;
  const gchar* roleName = nullptr;
  g_variant_get(replies.role->value, "(&s)", &roleName);
  data.role = roleName;
  GVariant* dictionary = g_variant_get_child_value(replies.properties->value, 0);
  data.name = stringMember(dictionary, "Name");
  data.description = stringMember(dictionary, "Description");
  g_variant_unref(dictionary);
  if (replies.attributes->value != nullptr) {
    GVariantIter* iter = nullptr;
    g_variant_get(replies.attributes->value, "(a{ss})", &iter);
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    while (g_variant_iter_next(iter, "{&s&s}", &key, &value)) {
      data.attributes.emplace(key, value);
    }
    g_variant_iter_free(iter);
  }
  if (replies.children->value != nullptr) {
    GVariant* list = g_variant_get_child_value(replies.children->value, 0);
    data.children = objectList(list);
    g_variant_unref(list);
  }
  if (replies.text->value != nullptr) {
    const gchar* content = nullptr;
    g_variant_get(replies.text->value, "(&s)", &content);
    data.text = content;
  }
  return data;
}

}  // namespace

std::unique_ptr<AtspiBus> AtspiBus::connect() {
  const auto address = accessibilityBusAddress();
  if (address.empty()) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  const auto flags =
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  impl->connection =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  if (impl->connection == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<AtspiBus>(new AtspiBus(std::move(impl)));
}

AtspiBus::AtspiBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AtspiBus::~AtspiBus() = default;

bool AtspiBus::closed() const {
  return g_dbus_connection_is_closed(impl_->connection) != FALSE;
}

std::vector<ObjectRef> AtspiBus::applications() {
  unanswered_.clear();
  return children({ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT});
}

void AtspiBus::noteAnswer(bool inTime, const std::string& busName) {
  if (!inTime) {
    unanswered_.insert(busName);
  }
}

std::optional<pid_t> AtspiBus::processId(const std::string& busName) {
  Batch batch(impl_->connection, impl_->context, timeoutMs_);
  const auto& reply =
      batch.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", busName.c_str()), "(u)");
  batch.wait();
  if (reply.value == nullptr) {
    return std::nullopt;
  }
  guint32 pid = 0;
  g_variant_get(reply.value, "(u)", &pid);
  return static_cast<pid_t>(pid);
}

std::vector<ObjectRef> AtspiBus::children(const ObjectRef& object) {
  if (unanswered_.contains(object.bus)) {
    return {};
  }
  Batch batch(impl_->connection, impl_->context, timeoutMs_);
  const auto& reply = batch.call(object.bus, object.path, ATSPI_DBUS_INTERFACE_ACCESSIBLE,
                                 "GetChildren", nullptr, "(a(so))");
  noteAnswer(batch.wait(), object.bus);
  if (reply.value == nullptr) {
    return {};
  }
  GVariant* list = g_variant_get_child_value(reply.value, 0);
  auto objects = objectList(list);
  g_variant_unref(list);
  return objects;
}

std::string AtspiBus::name(const ObjectRef& object) {
  if (unanswered_.contains(object.bus)) {
    return "";
  }
  Batch batch(impl_->connection, impl_->context, timeoutMs_);
  const auto& reply =
      batch.call(object.bus, object.path, propertiesInterface, "Get",
                 g_variant_new("(ss)", ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Name"), "(v)");
  noteAnswer(batch.wait(), object.bus);
  if (reply.value == nullptr) {
    return "";
  }
  GVariant* value = nullptr;
  g_variant_get(reply.value, "(v)", &value);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  return text;
}

std::vector<std::optional<ElementData>> AtspiBus::read(const std::vector<ObjectRef>& objects) {
  std::vector<std::optional<ElementData>> found(objects.size());
  for (std::size_t first = 0; first < objects.size(); first += elementsPerBatch) {
    const std::size_t end = std::min(objects.size(), first + elementsPerBatch);
    Batch batch(impl_->connection, impl_->context, timeoutMs_);
    std::vector<std::optional<ElementReplies>> replies;
    for (std::size_t i = first; i < end; ++i) {
      if (!unanswered_.contains(objects[i].bus)) {
        replies.push_back(requestElement(batch, objects[i]));
      } else {
        replies.emplace_back();
      }
    }
    batch.wait();
    for (std::size_t i = first; i < end; ++i) {
      if (const auto& element = replies[i - first]) {
        noteAnswer(!element->timedOut(), objects[i].bus);
        found[i] = elementData(*element);
      }
    }
  }
  return found;
}

std::optional<ElementData> AtspiBus::read(const ObjectRef& object) {
  return std::move(read(std::vector<ObjectRef>{object}).front());
}

bool AtspiBus::isActive(const ObjectRef& object) {
  if (unanswered_.contains(object.bus)) {
    return false;
  }
  Batch batch(impl_->connection, impl_->context, timeoutMs_);
  const auto& reply = batch.call(object.bus, object.path, ATSPI_DBUS_INTERFACE_ACCESSIBLE,
                                 "GetState", nullptr, "(au)");
  noteAnswer(batch.wait(), object.bus);
  if (reply.value == nullptr) {
    return false;
  }
  GVariant* words = g_variant_get_child_value(reply.value, 0);
  const bool active = hasStateBit(words, ATSPI_STATE_ACTIVE);
  g_variant_unref(words);
  return active;
}

std::optional<ObjectRef> AtspiBus::focusedDescendant(const ObjectRef& object) {
  if (unanswered_.contains(object.bus)) {
    return std::nullopt;
  }
  constexpr auto focused = static_cast<std::size_t>(ATSPI_STATE_FOCUSED);
  const gint32 stateWords[2] = {focused < 32 ? gint32(1U << focused) : 0,
                                focused >= 32 ? gint32(1U << (focused - 32)) : 0};
  GVariant* states = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, stateWords, 2, sizeof(gint32));
  GVariant* rule = g_variant_new(
      "(@aii@a{ss}i@aii@asib)", states, ATSPI_Collection_MATCH_ALL,
      g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), ATSPI_Collection_MATCH_ALL,
      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), ATSPI_Collection_MATCH_ALL,
      g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), ATSPI_Collection_MATCH_ALL, FALSE);
  Batch batch(impl_->connection, impl_->context, timeoutMs_);
  const auto& reply =
      batch.call(object.bus, object.path, ATSPI_DBUS_INTERFACE_COLLECTION, "GetMatches",
                 g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                               guint32(ATSPI_Collection_SORT_ORDER_CANONICAL), 1, TRUE),
                 "(a(so))");
  noteAnswer(batch.wait(), object.bus);
  if (reply.value == nullptr) {
    return std::nullopt;
  }
  GVariant* list = g_variant_get_child_value(reply.value, 0);
  auto matches = objectList(list);
  g_variant_unref(list);
  if (matches.empty()) {
    return std::nullopt;
  }
  return matches.front();
}

}  // namespace mervane::screen
