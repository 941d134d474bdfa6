"use strict";
// Placeholder of the theme choice until it is built: the page keeps its default theme.
window.VeltraMixerTheme = window.VeltraMixerTheme || { init() {} };
