"use strict";
// Placeholder entry of the recording panel until it is built: it creates nothing.
window.initKorvalaRecorder = window.initKorvalaRecorder || function () { return { update() {} }; };
