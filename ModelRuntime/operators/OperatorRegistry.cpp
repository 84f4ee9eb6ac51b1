/*
 * Builds the name-to-entry map that operator lookup reads. initOperatorRegistry walks each
 * family's table and stores, under its name, a pointer to every entry; find and names only read
 * that map afterwards. The pointers lead into the tables the family functions return, so those
 * tables must stay alive as long as the registry does.
 */
#include "ModelRuntime/operators/OperatorRegistry.h"

#include "ModelRuntime/operators/Activations.h"
#include "ModelRuntime/operators/Attention.h"
#include "ModelRuntime/operators/Constants.h"
#include "ModelRuntime/operators/Convolution.h"
#include "ModelRuntime/operators/Creation.h"
#include "ModelRuntime/operators/Detection.h"
#include "ModelRuntime/operators/Elementwise.h"
#include "ModelRuntime/operators/GatherScatter.h"
#include "ModelRuntime/operators/ImageSampling.h"
#include "ModelRuntime/operators/LinearAlgebra.h"
#include "ModelRuntime/operators/Lists.h"
#include "ModelRuntime/operators/Normalization.h"
#include "ModelRuntime/operators/Pooling.h"
#include "ModelRuntime/operators/Random.h"
#include "ModelRuntime/operators/Rearrange.h"
#include "ModelRuntime/operators/Recurrent.h"
#include "ModelRuntime/operators/Reductions.h"
#include "ModelRuntime/operators/ShapeLayout.h"
#include "ModelRuntime/operators/Slicing.h"
#include "ModelRuntime/operators/States.h"

namespace modelruntime {

const OperatorEntry* OperatorRegistry::find(std::string_view name) const {
  const auto it = entries_.find(name);
  // An unknown name gives null rather than failing, so every caller must check the result.
  return it == entries_.end() ? nullptr : it->second;
}

std::vector<std::string_view> OperatorRegistry::names() const {
  // The names come out in the map's key order, which is byte-wise lexicographic for string_view,
  // so the list is sorted and holds each name once.
  std::vector<std::string_view> result;
  for (const auto& [name, entry] : entries_) {
    result.push_back(name);
  }
  return result;
}

OperatorRegistry initOperatorRegistry() {
  OperatorRegistry registry;
  // Families are inserted in the listed order and assignment overwrites. If two families register
  // the same name, the entry from the later family in this list is kept.
  for (const auto family :
       {constantOperators(),      elementwiseOperators(), activationOperators(),
        linearAlgebraOperators(), convolutionOperators(), poolingOperators(),
        normalizationOperators(), reductionOperators(),   shapeLayoutOperators(),
        slicingOperators(),       rearrangeOperators(),   gatherScatterOperators(),
        creationOperators(),      recurrentOperators(),   attentionOperators(),
        stateOperators(),         listOperators(),        detectionOperators(),
        imageSamplingOperators(), randomOperators()}) {
    for (const OperatorEntry& entry : family) {
      registry.entries_[entry.name] = &entry;
    }
  }
  return registry;
}

}  // namespace modelruntime
