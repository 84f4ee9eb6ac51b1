#pragma once
// The operator registry: joins the family tables, looked up by the operator's name in the
// program text. Built explicitly by `initOperatorRegistry`; immutable afterwards.

#include <map>
#include <string_view>
#include <vector>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

class OperatorRegistry {
 public:
  const OperatorEntry* find(std::string_view name) const;
  std::vector<std::string_view> names() const;

 private:
  friend OperatorRegistry initOperatorRegistry();
  std::map<std::string_view, const OperatorEntry*> entries_;
};

OperatorRegistry initOperatorRegistry();

}  // namespace modelruntime
