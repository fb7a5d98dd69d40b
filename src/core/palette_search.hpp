#pragma once
// What a load's palette search looked at and what it took, for a caller that
// reports it; the search and the load are the same whether or not one listens.
#include <string>

namespace duziv::detail {

class PaletteSearch {
public:
    // The search is about to query this candidate, nearest first. A query
    // that fails (a loop of links) leaves the load with the exception.
    virtual void trying(const std::string& candidate) = 0;
    // The candidate existed: the load reads the file at this canonical path.
    virtual void found(const std::string& path) = 0;
    // The palette load ran on `path` (empty when the search found nothing)
    // and returned `result`, as PalF::load does.
    virtual void loaded(const std::string& path, int result) = 0;

protected:
    ~PaletteSearch() = default;
};

}  // namespace duziv::detail
