/*
 * Builds a Node from what the platform reports about one element. The role is replaced only when a
 * non-empty one is given, texts are deduplicated in order, and classes come from joinClasses over
 * the split class attribute.
 */
#include "ScreenTree.h"

#include <algorithm>

#include "Text.h"

namespace mervane::screen {

namespace {

// Stands for an embedded child element inside a text content.
constexpr std::string_view objectReplacement = "\uFFFC";

std::string withoutPlaceholders(std::string_view content) {
  std::string text(content);
  // The search resumes at the erase point, where the following text has moved, so adjacent
  // placeholders are all removed.
  for (auto at = text.find(objectReplacement); at != std::string::npos;
       at = text.find(objectReplacement, at)) {
    text.erase(at, objectReplacement.size());
  }
  return text;
}

}  // namespace

Node makeNode(ElKey el, std::string role, std::string_view description, std::string_view title,
              std::string_view textContent, std::string_view classAttribute) {
  Node node;
  node.el = std::move(el);
  if (!role.empty()) {
    node.role = std::move(role);
  }
  for (auto text :
       {trimmed(description), trimmed(title), trimmed(withoutPlaceholders(textContent))}) {
    // A text equal to an earlier one is skipped, so a title that repeats the description appears
    // only once.
    if (!text.empty() && std::ranges::find(node.texts, text) == node.texts.end()) {
      node.texts.push_back(std::move(text));
    }
  }
  node.classes = joinClasses(splitClassAttribute(classAttribute));
  return node;
}

}  // namespace mervane::screen
