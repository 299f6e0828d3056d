#include "support/fnv.h"

#include <fmt/format.h>

#include <algorithm>

namespace qmx {

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t hash = k_fnv_offset_basis;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= k_fnv_prime;
  }
  return hash;
}

// FNV-1a 64 of every buffer, the same values as fnv1a64 of each. One hash is a chain of
// dependent multiplications, so a single buffer is bound by their latency; hashing four
// buffers side by side keeps the multiplier busy, so a document of many fragments is hashed
// several times faster.
std::vector<uint64_t> fnv1a64_each(const std::vector<std::string_view>& items) {
  constexpr uint64_t basis = k_fnv_offset_basis;
  constexpr uint64_t prime = k_fnv_prime;
  constexpr size_t lanes = 4;
  std::vector<uint64_t> out(items.size(), basis);

  // Longest first, so that the lanes run out of work at about the same time.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return items[a].size() > items[b].size(); });

  struct Lane {
    const unsigned char* data = nullptr;
    size_t left = 0;
    size_t index = 0;
    uint64_t hash = basis;
  };
  Lane lane[lanes];
  size_t next = 0;
  auto load = [&](Lane& l) {
    while (next < order.size() && items[order[next]].empty()) ++next;
    if (next == order.size()) return false;
    l.index = order[next++];
    l.data = reinterpret_cast<const unsigned char*>(items[l.index].data());
    l.left = items[l.index].size();
    l.hash = basis;
    return true;
  };

  size_t active = 0;
  while (active < lanes && load(lane[active])) ++active;
  while (active == lanes) {
    size_t step = lane[0].left;
    for (size_t k = 1; k < lanes; ++k) step = std::min(step, lane[k].left);
    uint64_t h[lanes];
    const unsigned char* d[lanes];
    for (size_t k = 0; k < lanes; ++k) {
      h[k] = lane[k].hash;
      d[k] = lane[k].data;
    }
    for (size_t i = 0; i < step; ++i) {
      for (size_t k = 0; k < lanes; ++k) h[k] = (h[k] ^ d[k][i]) * prime;
    }
    for (size_t k = 0; k < lanes; ++k) lane[k].hash = h[k];
    for (size_t k = 0; k < lanes; ++k) {
      lane[k].data += step;
      lane[k].left -= step;
    }
    for (size_t k = 0; k < active;) {
      if (lane[k].left > 0) {
        ++k;
        continue;
      }
      out[lane[k].index] = lane[k].hash;
      if (load(lane[k])) {
        ++k;
        continue;
      }
      lane[k] = lane[--active];  // nothing left to load: close the gap and look again
    }
  }
  // Fewer buffers left than lanes: finish them one by one.
  for (size_t k = 0; k < active; ++k) {
    uint64_t h = lane[k].hash;
    for (size_t i = 0; i < lane[k].left; ++i) h = (h ^ lane[k].data[i]) * prime;
    out[lane[k].index] = h;
  }
  return out;
}

std::string hex16(uint64_t value) { return fmt::format("{:016x}", value); }

std::string fnv1a64_hex(std::string_view bytes) { return hex16(fnv1a64(bytes)); }

}  // namespace qmx
