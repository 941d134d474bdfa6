"use strict";
// Placeholder entry of the assistant until it is built (without ruvo-core it is never created).
window.initRuvo = window.initRuvo || function () { return { render() {} }; };
