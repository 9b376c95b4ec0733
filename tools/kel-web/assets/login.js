"use strict";
// Shows the failure note when the server sent the browser back here.
if (window.location.search === "?failed") {
  document.getElementById("failed").hidden = false;
}
