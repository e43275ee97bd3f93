// Decodes arbitrary bytes as every record. Decoding never fails on a full-size image, and after
// one normalising trip (invalid text becomes replacement characters) encoding is stable.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/records.h"

using namespace mirelo;

namespace {

template <class R>
void check(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> img(R::kSize, 0);
  std::copy(data, data + std::min(size, R::kSize), img.begin());
  R first = decode<R>(img);
  auto once = encode(first);
  auto twice = encode(decode<R>(once));
  auto thrice = encode(decode<R>(twice));
  if (once.size() != R::kSize || twice != thrice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#define MIRELO_CHECK(R) check<R>(data, size);
  MIRELO_RECORDS(MIRELO_CHECK)
#undef MIRELO_CHECK
  return 0;
}
