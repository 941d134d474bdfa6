// The answer statuses the bridge's online callers (certificate worker, revocation worker) take
// for success. Pure; any thread.
#pragma once

namespace veltra_browser_bridge::server {

// Any 2xx status.
inline bool success_status(long status) { return status >= 200 && status <= 299; }

}  // namespace veltra_browser_bridge::server
