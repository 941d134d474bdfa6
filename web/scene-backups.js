"use strict";
// Placeholder entry of the scene backups card until it is built: it creates nothing.
window.initSceneBackups = window.initSceneBackups || function () { return { render() {} }; };
