// Placeholder: the console's frontend comes with its own change.
"use strict";
document.documentElement.dataset.vorlan = "placeholder";
