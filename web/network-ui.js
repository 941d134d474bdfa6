"use strict";
// Placeholder entry of the mixer search panel until it is built: it searches nothing.
window.initKorvalaNetwork = window.initKorvalaNetwork || function () { return { start() { return Promise.resolve(); }, render() {} }; };
