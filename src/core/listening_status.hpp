#pragma once
// The phase of the listening session ("idle", "starting", "listening", "paused", "stopping"), for
// modules that only need to know whether the user is in a meeting. The listening module
// registers its manager under this interface in the managed state; while none is registered the
// phase reads "idle".

#include <string>

namespace tolvarin {

class ListeningStatus {
public:
    virtual ~ListeningStatus() = default;
    virtual std::string phase() const = 0;
};

}  // namespace tolvarin
