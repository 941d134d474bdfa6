"use strict";
// Placeholder entry of the title gestures until they are built: it does nothing.
window.initKorvalaSongNavigation = window.initKorvalaSongNavigation || function () { return { update() {} }; };
