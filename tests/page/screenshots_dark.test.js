"use strict";
// Screenshots of every view in the dark theme (see screenshots.js).

require("./screenshots").screenshotTests("dark");
