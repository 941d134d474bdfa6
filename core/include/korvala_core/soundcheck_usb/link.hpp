// The USB reference-tone link, idle (no worker, no command channel) from construction.
#pragma once

namespace korvala_core::soundcheck_usb {

class Link {
 public:
  bool idle() const { return true; }
  // Stops a reference-tone worker and resets the view to idle; there is never one yet.
  void pause() {}
};

}  // namespace korvala_core::soundcheck_usb
