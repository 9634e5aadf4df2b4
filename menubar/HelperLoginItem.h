#pragma once

#include "platform/core/Result.h"

#include <functional>

// The helper's login item: wanted while the product opens at login or a listed server starts at login, and
// brought in step with that at every launch and every sync request.
class HelperLoginItem {
public:
    // The facility that registers the helper with the session; tests plug in their own.
    struct Facility {
        std::function<bool()> isRegistered;
        std::function<Result<void>(bool registered)> setRegistered;
    };
    static Facility autostartFacility();   // the XDG autostart entry of the running helper
    static void setFacility(Facility facility);   // empty entries: the autostart facility

    static bool wanted();
    // Registers or removes the item only when it differs from what is wanted, then records in the shared
    // preferences what the facility reports afterwards, so that a registration that failed is asked for again.
    static void sync();
};
