"use strict";
// Screenshots of every view in the light theme (see screenshots.js).

require("./screenshots").screenshotTests("light");
