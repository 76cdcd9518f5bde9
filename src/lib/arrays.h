// The coders' large arrays: each one a separate zeroed allocation owned by its
// object, so a new object starts from the state of a fresh process. In the
// segmented build none is larger than 64 KB.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "coders.h"

namespace ploda {

template <typename T, std::size_t N>
class LargeArray {
public:
#if defined(MAXSEG_64K)
    static_assert(N * sizeof(T) <= 65536, "a segmented array must fit in 64 KB");
#endif
    static constexpr std::size_t SIZE = N;

    LargeArray() : data_(new (std::nothrow) T[N]()) {
        if (!data_) throw Error(ErrorCode::out_of_memory, "out of memory");
    }
    T* get() const { return data_.get(); }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    std::unique_ptr<T[]> data_;
};

}  // namespace ploda
