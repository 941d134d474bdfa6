// One input channel's part of a personal mix as the mixer link reads and writes it. The band data
// stores the same record; this header is the single definition so both sides share one type.
// A plain value; any thread.
#pragma once

namespace korvala_core {

struct Send {
  double level_db = -90.0;  // -90 (silence) to +10
  double pan = 0.0;         // -100 (left) to +100 (right)
  bool on = false;

  friend bool operator==(const Send&, const Send&) = default;
};

}  // namespace korvala_core
