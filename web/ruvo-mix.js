"use strict";
// Placeholder of the assistant's mix tools until they are built: no tools.
window.VeltraRuvoMix = window.VeltraRuvoMix || { tools() { return []; } };
