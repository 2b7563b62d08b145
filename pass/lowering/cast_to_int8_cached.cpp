// Int8 versions of 4-bit tensors, cast once per source.
#include "pass/lowering/cast_to_int8_cached.h"

#include "common/report.h"

namespace qxdk::pass {

namespace {
constexpr uint32_t kInt8 = 1;
constexpr uint32_t kInt4 = 13;
}  // namespace

std::shared_ptr<Tensor> CastToInt8Cached(Int8CastContext& context, const std::shared_ptr<Tensor>& source,
                                         uint32_t target_type) {
  if (target_type != kInt8) QXDK_INTERNAL_ERROR("currently only support converting to int8");
  if (source->GetElementBitSize() != 4) QXDK_INTERNAL_ERROR("currently only support converting from int4");
  auto& cache = source->GetElementType() == kInt4 ? context.int4_casts : context.other_casts;
  if (auto found = cache.find(source.get()); found != cache.end()) return found->second;

  std::vector<std::shared_ptr<Inst>> casts =
      context.march->CreateElementTypeCast(source->GetElementType(), kInt8, source);
  QXDK_CHECK(!casts.empty() && casts.back()->outputs.size() == 1);
  std::shared_ptr<Tensor> made = casts.back()->outputs[0];
  if (made == source) QXDK_INTERNAL_ERROR("the new (required) tensor is the old tensor? something is wrong");
  cache.emplace(source.get(), made);

  const Inst& reference = *context.reference;
  Inst* origin = reference.original_inst != nullptr ? reference.original_inst.get() : const_cast<Inst*>(&reference);
  for (const auto& cast : casts) {
    cast->pe_number = reference.pe_number;
    cast->core_id = reference.core_id;
    cast->SetOriginalInst(origin);
    context.made->push_back(cast);
  }
  return made;
}

}  // namespace qxdk::pass
