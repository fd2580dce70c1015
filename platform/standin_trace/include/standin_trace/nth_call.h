// Counted faults: "the n-th call of <name> fails with <code>". Several items
// may name one call; when two name the same count, the later one wins.
// Not locked: the owner serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace standin {

class NthCallFaults {
 public:
  void add(const std::string& name, uint64_t n, int code);
  // Forgets the items and the counts.
  void clear();
  bool empty() const { return items_.empty(); }

  // Counts one call of `name` (only names with items are counted); returns
  // the code to fail it with, or 0.
  int count(const std::string& name);
  // The code for the n-th call of `name`, for callers that count themselves
  // (one count per codec context, say); 0 when no item names it.
  int code_at(const std::string& name, uint64_t n) const;

 private:
  struct Item {
    uint64_t n = 0;
    int code = 0;
  };
  std::multimap<std::string, Item, std::less<>> items_;
  std::map<std::string, uint64_t, std::less<>> calls_;
};

}  // namespace standin
