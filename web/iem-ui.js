"use strict";
// Placeholder entry of the listen-along panel until it is built: it creates nothing.
window.initIemListening = window.initIemListening || function () { return { update() {} }; };
