#pragma once
// A connection to the accessibility bus that speaks the AT-SPI 2 protocol directly: no cache and
// no event handling, so every answer is current and no incoming event can re-enter a call.
// Each request gives up after `timeoutMs`; an application that let a request run out of time is
// not asked again until the next listing of applications, so a hung application costs one
// time-out per poll. The requests about one element go out together and are awaited together.
// Not thread-safe: one poll loop owns it.

#include <sys/types.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mervane::screen {

struct ObjectRef {
  std::string bus;   // unique bus name of the application
  std::string path;  // object path inside it
};

struct ElementData {
  std::string role;
  std::string name;
  std::string description;
  std::string text;  // text content; "" when the element has no text interface
  std::map<std::string, std::string> attributes;
  std::vector<ObjectRef> children;
};

class AtspiBus {
 public:
  // Nothing when the accessibility bus cannot be reached.
  static std::unique_ptr<AtspiBus> connect();
  ~AtspiBus();
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;

  void setTimeout(int timeoutMs) { timeoutMs_ = timeoutMs; }
  // The bus went away; every request now fails at once.
  bool closed() const;

  // Root objects of the applications registered on the bus; starts a new poll.
  std::vector<ObjectRef> applications();
  std::optional<pid_t> processId(const std::string& busName);
  std::vector<ObjectRef> children(const ObjectRef& object);
  std::string name(const ObjectRef& object);
  // Role, name, description, text, attributes and children of each element, the requests about
  // many elements sent together; nothing for an element that does not answer.
  std::vector<std::optional<ElementData>> read(const std::vector<ObjectRef>& objects);
  std::optional<ElementData> read(const ObjectRef& object);
  bool isActive(const ObjectRef& object);
  std::optional<ObjectRef> focusedDescendant(const ObjectRef& object);

 private:
  struct Impl;
  explicit AtspiBus(std::unique_ptr<Impl> impl);
  void noteAnswer(bool inTime, const std::string& busName);

  std::unique_ptr<Impl> impl_;
  int timeoutMs_ = 1000;
  std::set<std::string> unanswered_;  // bus names that ran out of time in this poll
};

}  // namespace mervane::screen
